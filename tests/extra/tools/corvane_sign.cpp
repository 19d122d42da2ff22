// corvane-sign: checks the request signer from outside.
//
//   corvane-sign --access KEY --secret SRC [--region R --service S] [--json] FILE
//
// FILE holds one request in the layout of the published Signature Version 4
// test suite: "METHOD TARGET HTTP/1.1" (TARGET is everything between the
// first and the last blank, so a path may hold blanks; "?" starts the query),
// then "Name:value" header lines, an empty line and the body; LF or CRLF.
// The host comes from the Host header, the time from X-Amz-Date (else the
// clock), the scope from both --region and --service, else from the host's
// labels. What the signer does not cover (a query, other headers, a body)
// is named on standard error, one line each.
//
// The secret never stands on the command line, where `ps` shows it: SRC is
// "-" (the first line of standard input) or "env:NAME" (that variable).
//
// Output: "--- canonical request", its lines, "--- string to sign", its
// lines, "--- authorization", the value; or with --json one object line with
// "canonical_request", "string_to_sign", "x-amz-date", "Authorization".
// Any failure: one line on standard error, nothing on standard output, exit 2.
#include "corvane/core/value.h"
#include "corvane/link/request_signer.h"

#include <CLI/CLI.hpp>
#include <date/date.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string readSecret(const std::string& source) {
  std::string secret;
  if (source == "-") {
    if (!std::getline(std::cin, secret)) throw Failure("no secret on standard input");
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  } else if (source.rfind("env:", 0) == 0) {
    const char* v = std::getenv(source.substr(4).c_str());
    if (!v) throw Failure("secret variable " + source.substr(4) + " is not set");
    secret = v;
  } else {
    throw Failure("--secret takes - (standard input) or env:NAME, not the secret itself");
  }
  if (secret.empty()) throw Failure("the secret is empty");
  return secret;
}

struct Request {
  std::string method, path, query, host;
  std::optional<corvane::clock::TimePoint> date;
  std::vector<std::string> otherHeaders;
  bool hasBody = false;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// YYYYMMDD'T'HHMMSS'Z', a real date and time of day.
corvane::clock::TimePoint parseAmzDate(const std::string& v) {
  auto digits = [&](std::size_t at, std::size_t n) {
    int x = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (v[i] < '0' || v[i] > '9') throw Failure("bad X-Amz-Date: " + v);
      x = x * 10 + (v[i] - '0');
    }
    return x;
  };
  if (v.size() != 16 || v[8] != 'T' || v[15] != 'Z') throw Failure("bad X-Amz-Date: " + v);
  date::year_month_day ymd{date::year{digits(0, 4)}, date::month{static_cast<unsigned>(digits(4, 2))},
                           date::day{static_cast<unsigned>(digits(6, 2))}};
  int hh = digits(9, 2), mm = digits(11, 2), ss = digits(13, 2);
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) throw Failure("bad X-Amz-Date: " + v);
  return date::sys_days{ymd} + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

Request parseRequest(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines.empty() || lines[0].empty()) throw Failure("empty request file");
  const std::string& first = lines[0];
  auto a = first.find(' ');
  auto b = first.rfind(' ');
  if (a == std::string::npos || a == b || a == 0) throw Failure("bad request line: expected METHOD TARGET HTTP/1.1");
  if (first.compare(b + 1, std::string::npos, "HTTP/1.1") != 0 && first.compare(b + 1, 5, "HTTP/") != 0)
    throw Failure("bad request line: expected METHOD TARGET HTTP/1.1");
  Request r;
  r.method = first.substr(0, a);
  std::string target = first.substr(a + 1, b - a - 1);
  if (target.empty()) throw Failure("bad request line: no target");
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);

  std::size_t i = 1;
  bool haveHost = false;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos || colon == 0) throw Failure("bad header line " + std::to_string(i + 1));
    std::string name = lines[i].substr(0, colon);
    std::string value = lines[i].substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    auto key = lower(name);
    if (key == "host") {
      // Two Host lines name two hosts and a server may act on either: signing
      // for one of them would be a guess.
      if (haveHost) throw Failure("the request has more than one Host header");
      r.host = value;
      haveHost = true;
    } else if (key == "x-amz-date") {
      r.date = parseAmzDate(value);
    } else {
      r.otherHeaders.push_back(name);
    }
  }
  if (!haveHost || r.host.empty()) throw Failure("the request has no Host header");
  for (++i; i < lines.size(); ++i)
    if (!lines[i].empty()) r.hasBody = true;
  return r;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Signs one request with the Signature Version 4 signer and prints every step."};
  std::string access, secretSource, region, service, file;
  bool json = false;
  app.add_option("--access", access, "access key id")->required();
  app.add_option("--secret", secretSource, "- (standard input) or env:NAME")->required();
  app.add_option("--region", region, "scope region (with --service)");
  app.add_option("--service", service, "scope service (with --region)");
  app.add_flag("--json", json, "one JSON object line");
  app.add_option("FILE", file, "request file")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "corvane-sign: " << e.what() << "\n";
    return 2;
  }
  try {
    if (region.empty() != service.empty()) throw Failure("--region and --service go together");
    const std::string secret = readSecret(secretSource);
    const Request r = parseRequest(readFile(file));
    if (region.empty()) {
      try {
        corvane::link::SignatureV4 labels(access, "", r.host);
        region = labels.region;
        service = labels.service;
      } catch (const std::invalid_argument&) {
        throw Failure("host " + r.host + " has fewer than three labels: give --region and --service");
      }
    }
    auto parts = corvane::link::signRequest(access, secret, r.host, region, service, r.method, r.path,
                                            r.date.value_or(corvane::clock::now()));
    if (!r.query.empty()) std::cerr << "not signed: the query ?" << r.query << "\n";
    for (const auto& h : r.otherHeaders) std::cerr << "not signed: the header " << h << "\n";
    if (r.hasBody) std::cerr << "not signed: the body\n";
    if (json) {
      corvane::Value out = corvane::Value::object();
      out["canonical_request"] = parts.canonical_request;
      out["string_to_sign"] = parts.string_to_sign;
      out["x-amz-date"] = parts.amzdate;
      out["Authorization"] = parts.authorization;
      std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    } else {
      std::cout << "--- canonical request\n"
                << parts.canonical_request << "\n--- string to sign\n"
                << parts.string_to_sign << "\n--- authorization\n"
                << parts.authorization << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "corvane-sign: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
