/*
 * These tests load libcurl at run time through a shared table of function pointers and a look-up
 * by name. They check that concurrent callers get the same table, that calls through it reach the
 * library, and that a failed load throws a LoadError naming what was not found. The table is
 * shared by the whole process, so the last check confirms that failures do not disturb it.
 */
#include "corvane/core/curlapi.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace curlapi = corvane::curlapi;

namespace {

// A call that throws no LoadError yields a fixed text that fails the callers' comparisons.
// Exceptions of other types pass through to the test.
std::string loadErrorOf(auto&& call) {
  try {
    call();
  } catch (const curlapi::LoadError& e) {
    return e.what();
  }
  return "(no LoadError)";
}

}  // namespace

TEST(CurlApi, EveryCallerSharesOneFullyResolvedTable) {
  std::vector<const curlapi::Api*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector is never resized, so the captured
  // references stay valid. The joins below must come before the results are read.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &curlapi::api(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen.front());
  EXPECT_EQ(&curlapi::api(), seen.front()) << "a later load returns the same table";

  const auto& api = curlapi::api();
  for (void* fn : {(void*)api.globalInit, (void*)api.easyInit, (void*)api.easyCleanup, (void*)api.easySetopt,
                   (void*)api.easyPerform, (void*)api.easyGetinfo, (void*)api.easyStrerror, (void*)api.easyEscape,
                   (void*)api.free, (void*)api.slistAppend, (void*)api.slistFreeAll})
    EXPECT_NE(fn, nullptr);
  EXPECT_EQ(curlapi::symbol("curl_easy_init"), reinterpret_cast<void*>(api.easyInit))
      << "the table and symbol() read the same library";
}

TEST(CurlApi, TheTableCallsIntoTheRealLibrary) {
  const auto& api = curlapi::api();
  EXPECT_STREQ(api.easyStrerror(CURLE_OK), "No error");
  CURL* h = api.easyInit();
  ASSERT_NE(h, nullptr);
  char* escaped = api.easyEscape(h, "a b&c", 5);
  ASSERT_NE(escaped, nullptr);
  // The length 5 covers all of "a b&c"; the space becomes %20 and the ampersand %26.
  EXPECT_STREQ(escaped, "a%20b%26c");
  // The library allocated this string, so it goes back through the library's own free.
  api.free(escaped);
  // The option is read as a variadic long, hence 1000L and not a plain int.
  EXPECT_EQ(api.easySetopt(h, CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK);
  // Starting at -1 shows that the 0 checked below was written by the call.
  long code = -1;
  EXPECT_EQ(api.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0) << "no transfer yet";
  api.easyCleanup(h);
  curl_slist* list = api.slistAppend(nullptr, "X-One: 1");
  ASSERT_NE(list, nullptr);
  // Appending returns the head of the list, so the second entry is found at list->next.
  list = api.slistAppend(list, "X-Two: 2");
  EXPECT_STREQ(list->next->data, "X-Two: 2");
  api.slistFreeAll(list);
}

TEST(CurlApi, AMissingSymbolOrLibraryIsAClearError) {
  std::string missing = loadErrorOf([] { curlapi::symbol("curl_no_such_entry_point"); });
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(missing.rfind("libcurl could not be loaded: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("curl_no_such_entry_point"), std::string::npos) << missing;

  std::string absent = loadErrorOf([] { curlapi::loadFrom("libcurl-absent.so.99"); });
  EXPECT_EQ(absent.rfind("libcurl could not be loaded: ", 0), 0u) << absent;
  EXPECT_NE(absent.find("libcurl-absent.so.99"), std::string::npos) << absent;

  // A library that opens but is not libcurl lacks the entry points.
  std::string wrong = loadErrorOf([] { curlapi::loadFrom("libz.so.1"); });
  EXPECT_NE(wrong.find("curl_global_init"), std::string::npos) << wrong;

  EXPECT_NO_THROW(curlapi::api()) << "a failed look-up leaves the shared table intact";
}
