// Compiled twice by the build's configuration: the literal form must build,
// the buffer form (a char array filled at run time) must not.
#include "corvane/store/splitbase.h"

#include <cstring>

void runEverywhere(corvane::store::SplitBase& db, const char* fromOutside) {
#if defined(CODESQL_FORM_LITERAL)
  (void)fromOutside;
  db.doall("VACUUM");
#elif defined(CODESQL_FORM_BUFFER)
  static char buf[128];
  std::strncpy(buf, fromOutside, sizeof buf - 1);
  db.doall(buf);
#endif
}
