// HTTP transfers on libcurl's multi interface: the calling thread waits in curl_multi_poll,
// which a context's end interrupts through curl_multi_wakeup, so cancellation is prompt
// even while a server keeps the line silent.
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace harbinet::base {

const Error ErrResponseBody("reading the response body");

namespace {

// Idle multi handles kept for reuse; each holds the open connections of its last transfers.
constexpr size_t kMaxIdleTransfers = 4;
constexpr long kMaxCachedConnections = 4;  // per multi handle
constexpr long kMaxRedirects = 10;
// A safety net only: the context wakes the poll at once, and curl shortens the wait to its
// own next time-out.
constexpr int kPollMillis = 1000;

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct MultiCleanup {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// curl_global_init is not safe to race with other curl calls; do it once, before any handle.
CURLcode globalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// RFC 9110 token characters, for methods and header names.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

bool isFieldValue(std::string_view s) {
  return std::ranges::none_of(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The URL as it may appear in an error text: no query or fragment (they may carry tokens)
// and no password.
std::string redactUrl(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t hostStart = scheme + 3;
  size_t hostEnd = std::min(url.find('/', hostStart), url.size());
  std::string_view authority = url.substr(hostStart, hostEnd - hostStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view user = authority.substr(0, at);
  std::string out(url.substr(0, hostStart));
  out += user.substr(0, user.find(':'));
  if (user.find(':') != std::string_view::npos) out += ":xxxxx";
  out += url.substr(hostStart + at);
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// `Get "http://host/path"`: the method with only its first letter in capitals.
std::string operationLabel(const HttpRequest& req) {
  std::string method = req.method;
  std::ranges::transform(method, method.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!method.empty()) method[0] = static_cast<char>(std::toupper(method[0]));
  return method + " " + quoted(redactUrl(req.url));
}

std::string lowerFirst(std::string text) {
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(text[0]));
  }
  return text;
}

Result<HeaderList> buildHeaders(const HttpHeaders& headers) {
  HeaderList list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  bool hasContentType = false;
  bool hasExpect = false;
  bool hasAccept = false;
  for (const HttpHeader& h : headers) {
    // The value is never named: it may be a token.
    if (!isToken(h.name)) return fail("invalid header field name " + quoted(h.name));
    if (!isFieldValue(h.value)) return fail("invalid header field value for " + quoted(h.name));
    hasContentType = hasContentType || iequals(h.name, "Content-Type");
    hasExpect = hasExpect || iequals(h.name, "Expect");
    hasAccept = hasAccept || iequals(h.name, "Accept");
    // "Name;" is curl's spelling of a header with an empty value.
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return fail("out of memory building headers");
    }
  }
  // curl labels every posted body as a form unless told otherwise, would hold large bodies
  // back waiting for "100 Continue" and sends "Accept: */*" of its own; the caller says
  // what is sent.
  if (!hasContentType && !append("Content-Type:")) return fail("out of memory building headers");
  if (!hasExpect && !append("Expect:")) return fail("out of memory building headers");
  if (!hasAccept && !append("Accept:")) return fail("out of memory building headers");
  return list;
}

// Loopback traffic never goes through a proxy named in the environment.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      return list + "," + v;
    }
  }
  return list;
}

size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
  try {
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
  } catch (const std::bad_alloc&) {
    return 0;  // curl ends the transfer with a write error
  }
}

// Follows the header blocks of a transfer to tell when the final response's status and
// headers are complete: from then on, a failure is one of reading the body. Interim
// answers (1xx) and redirects that will be followed are not the final response.
struct HeaderWatch {
  CURL* easy = nullptr;
  bool sawLocation = false;
  bool inBody = false;
};

size_t watchHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* w = static_cast<HeaderWatch*>(userdata);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    w->sawLocation = false;
    w->inBody = false;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(w->easy, CURLINFO_RESPONSE_CODE, &code);
    const bool followed = code >= 300 && code < 400 && w->sawLocation;
    w->inBody = code >= 200 && !followed;
  } else if (line.size() >= 9 && iequals(line.substr(0, 9), "Location:")) {
    w->sawLocation = true;
  }
  return size * count;
}

void setMethodAndBody(CURL* easy, const HttpRequest& req) {
  const std::string& m = req.method;
  if (m == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  bool sendsBody = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (!sendsBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    // curl keeps a custom method on every redirect; keeping the body with it at least sends
    // a whole request instead of a PUT without its content.
    if (m != "POST") curl_easy_setopt(easy, CURLOPT_POSTREDIR, long{CURL_REDIR_POST_ALL});
  }
  if (m != "GET" && m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  // curl silently sends a request again when a reused connection turns out dead before any
  // answer. The server may have acted on the first copy, so a method that is not
  // idempotent (a card, a note, an execution) always gets a connection of its own.
  if (m == "POST" || m == "PATCH") curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
}

void setTimeout(CURL* easy, Duration timeout) {
  if (timeout <= Duration::zero()) return;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
}

std::string millisText(Duration d) {
  return std::to_string(std::chrono::ceil<std::chrono::milliseconds>(d).count()) + "ms";
}

Error transferError(CURL* easy, CURLcode code, const char* detail, Duration timeout) {
  std::string text = lowerFirst(*detail != '\0' ? detail : curl_easy_strerror(code));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // Without a time-out of ours, curl's own connection time-out is what ran out.
    if (timeout > Duration::zero()) text = "request timed out after " + millisText(timeout);
    return wrap(text, ErrDeadlineExceeded);
  }
  if (code == CURLE_COULDNT_CONNECT) {
    // "connection refused" says more than curl's "Failed to connect to ... after 0 ms".
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    if (osErrno != 0) text = lowerFirst(std::generic_category().message(static_cast<int>(osErrno)));
  }
  return Error(text);
}

HttpHeaders finalHeaders(CURL* easy) {
  HttpHeaders out;
  curl_header* prev = nullptr;
  while (curl_header* h = curl_easy_nextheader(easy, CURLH_HEADER, -1, prev)) {
    out.push_back({h->name, h->value});
    prev = h;
  }
  return out;
}

// Adds an easy handle to a multi handle for the lifetime of the guard.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    code_ = curl_multi_add_handle(multi_, easy_);
  }
  ~Attachment() {
    if (code_ == CURLM_OK) curl_multi_remove_handle(multi_, easy_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  CURLMcode code() const { return code_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  CURLMcode code_;
};

// Drives the one transfer on multi to its end. Fails with ctx's error when ctx ends first.
Result<CURLcode> runTransfer(const Context& ctx, CURLM* multi) {
  CancelHook hook = ctx.on_cancel([multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      return fail(curl_multi_strerror(mc));
    }
    int queued = 0;
    if (CURLMsg* msg = curl_multi_info_read(multi, &queued); msg && msg->msg == CURLMSG_DONE) {
      return msg->data.result;
    }
    if (auto e = ctx.err()) return fail(*e);
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr); mc != CURLM_OK) {
      return fail(curl_multi_strerror(mc));
    }
  }
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

struct HttpClient::Pool {
  // Borrows a multi handle for one transfer and gives it back when the transfer is over.
  class Lease {
   public:
    explicit Lease(Pool& pool) : pool_(pool), multi_(pool.take()) {}
    ~Lease() {
      if (multi_) pool_.give(std::move(multi_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURLM* get() const { return multi_.get(); }

   private:
    Pool& pool_;
    MultiHandle multi_;
  };

  MultiHandle take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        MultiHandle m = std::move(idle.back());
        idle.pop_back();
        return m;
      }
    }
    MultiHandle m(curl_multi_init());
    if (m) curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
    return m;
  }

  void give(MultiHandle m) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleTransfers) idle.push_back(std::move(m));
  }

  std::mutex mu;
  std::vector<MultiHandle> idle;
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req) const {
  const std::string label = operationLabel(req);
  HeaderWatch watch;
  auto failWith = [&](Error cause) {
    Error err = wrap(label, std::move(cause));
    if (!watch.inBody) return fail(std::move(err));
    std::string text = err.message();
    return fail(Error::withCause(std::move(text), join({std::move(err), ErrResponseBody})));
  };

  if (!isToken(req.method)) return failWith(Error("invalid method " + quoted(req.method)));
  if (CURLcode code = globalInit(); code != CURLE_OK) {
    return failWith(Error(std::string("initializing libcurl: ") + curl_easy_strerror(code)));
  }
  if (auto e = ctx.err()) return failWith(*e);
  auto headers = buildHeaders(req.headers);
  if (!headers) return failWith(headers.error());

  HttpResponse res;
  char detail[CURL_ERROR_SIZE] = {};
  const Duration timeout = req.timeout.value_or(options_.timeout);
  const std::string noProxy = noProxyList();
  Pool::Lease multi(*pool_);
  EasyHandle easy(curl_easy_init());
  if (!multi.get() || !easy) return failWith(Error("out of memory creating a transfer"));

  CURL* h = easy.get();
  watch.easy = h;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, watchHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &watch);
  // A proxy's answer to CONNECT is not the response; keep it out of the watch.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  setMethodAndBody(h, req);
  setTimeout(h, timeout);

  Attachment attached(multi.get(), h);
  if (attached.code() != CURLM_OK) return failWith(Error(curl_multi_strerror(attached.code())));
  auto code = runTransfer(ctx, multi.get());
  if (!code) return failWith(code.error());
  if (*code != CURLE_OK) {
    // A transfer broken off by the context's end fails for that reason, whatever curl saw.
    if (auto e = ctx.err()) return failWith(*e);
    return failWith(transferError(h, *code, detail, timeout));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  res.status = static_cast<int>(status);
  res.headers = finalHeaders(h);
  return res;
}

}  // namespace harbinet::base
