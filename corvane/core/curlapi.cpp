#include "corvane/core/curlapi.h"

#include <dlfcn.h>

#include <mutex>

namespace corvane::curlapi {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

[[noreturn]] void fail() {
  const char* why = dlerror();
  throw LoadError(std::string("libcurl could not be loaded: ") + (why ? why : "unknown error"));
}

void* open(const char* soname) {
  // RTLD_LOCAL: libcurl's symbols serve this table only, and nothing else in
  // the process binds to them by accident.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) fail();
  return handle;
}

void* resolve(void* handle, const char* name) {
  dlerror();  // a null result is only an error if dlerror() says so
  void* p = dlsym(handle, name);
  if (!p) fail();
  return p;
}

template <class Fn>
void bind(Fn*& slot, void* handle, const char* name) {
  slot = reinterpret_cast<Fn*>(resolve(handle, name));
}

Api resolveAll(void* handle) {
  Api a{};
  bind(a.globalInit, handle, "curl_global_init");
  bind(a.easyInit, handle, "curl_easy_init");
  bind(a.easyCleanup, handle, "curl_easy_cleanup");
  bind(a.easySetopt, handle, "curl_easy_setopt");
  bind(a.easyPerform, handle, "curl_easy_perform");
  bind(a.easyGetinfo, handle, "curl_easy_getinfo");
  bind(a.easyStrerror, handle, "curl_easy_strerror");
  bind(a.easyEscape, handle, "curl_easy_escape");
  bind(a.free, handle, "curl_free");
  bind(a.slistAppend, handle, "curl_slist_append");
  bind(a.slistFreeAll, handle, "curl_slist_free_all");
  return a;
}

// Written once under the flag, read-only afterwards.
std::once_flag loaded;
void* library = nullptr;
Api table{};

void loadOnce() {
  std::call_once(loaded, [] {
    void* handle = open(kLibrary);
    Api a = resolveAll(handle);  // on a throw the flag stays unset; the handle stays open, harmlessly
    table = a;
    library = handle;
  });
}

}  // namespace

Api loadFrom(const char* soname) { return resolveAll(open(soname)); }

const Api& api() {
  loadOnce();
  return table;
}

void* symbol(const char* name) {
  loadOnce();
  return resolve(library, name);
}

}  // namespace corvane::curlapi
