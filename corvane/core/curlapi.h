#pragma once
// libcurl, loaded on first use.
//
// Linking libcurl maps some thirty shared libraries (TLS, compression, IDN,
// LDAP, Kerberos...) at every program start, though only the few commands
// that talk HTTP ever need them. This module opens "libcurl.so.4" the first
// time a caller asks for it and hands out the handful of entry points the
// program uses, with libcurl's own signatures. <curl/curl.h> still supplies
// the types and constants.
//
// Thread safety: api() may be called from any thread; the library is opened
// and resolved exactly once, and the returned table never changes or goes
// away afterwards (the library is never closed). If loading fails, api()
// throws LoadError and a later call tries again.
//
// The table's members are plain function pointers, so the compile-time option
// type checks that curl.h attaches to its curl_easy_setopt/curl_easy_getinfo
// macros do not apply: pass the argument type each option documents (long,
// curl_off_t, char*, a callback or a data pointer).

#include <curl/curl.h>

#include <stdexcept>
#include <string>

namespace corvane::curlapi {

// The library or one of its entry points is missing. what() reads
// "libcurl could not be loaded: <the dynamic loader's own message>".
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The entry points in use, each with the type of the function it names.
struct Api {
  CURLcode (*globalInit)(long flags);                          // curl_global_init
  CURL* (*easyInit)();                                          // curl_easy_init
  void (*easyCleanup)(CURL*);                                   // curl_easy_cleanup
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);               // curl_easy_setopt
  CURLcode (*easyPerform)(CURL*);                               // curl_easy_perform
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);                // curl_easy_getinfo
  const char* (*easyStrerror)(CURLcode);                        // curl_easy_strerror
  char* (*easyEscape)(CURL*, const char*, int);                 // curl_easy_escape
  void (*free)(void*);                                          // curl_free
  curl_slist* (*slistAppend)(curl_slist*, const char*);         // curl_slist_append
  void (*slistFreeAll)(curl_slist*);                            // curl_slist_free_all
};

// The process-wide table; opens and resolves the library on the first call.
// Every call returns the same object. Throws LoadError.
const Api& api();

// The address of any other libcurl entry point, by its exported name, from
// the same library api() loads (loading it if need be). Throws LoadError
// naming the symbol when the library does not export it.
void* symbol(const char* name);

// Opens the library under the given file name and resolves the whole table,
// without caching anything: for checking a specific build of libcurl. Throws
// LoadError when the file cannot be opened or lacks an entry point.
Api loadFrom(const char* soname);

}  // namespace corvane::curlapi
