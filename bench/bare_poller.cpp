// The floor the idle runner is measured against: a program that only sends the agent's
// heartbeat on a fixed interval with libcurl, and does nothing else.
//
//   bare_poller <platform URL> <API key> <interval seconds>
#include <curl/curl.h>
#include <time.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile std::sig_atomic_t stopping = 0;

void stop(int) { stopping = 1; }

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bare_poller <platform URL> <API key> <interval seconds>\n");
    return 2;
  }
  const std::string url = std::string(argv[1]) + "/api/agents/me/heartbeat";
  const std::string auth = std::string("Authorization: Bearer ") + argv[2];
  const auto interval = std::chrono::seconds(std::atoi(argv[3]));
  std::signal(SIGTERM, stop);
  std::signal(SIGINT, stop);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, R"({"status": "idle"})");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  while (!stopping) {
    if (CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) {
      std::fprintf(stderr, "heartbeat: %s\n", curl_easy_strerror(rc));
    }
    // One sleep per interval; a signal cuts it short (nanosleep is never restarted).
    timespec left{.tv_sec = static_cast<time_t>(interval.count()), .tv_nsec = 0};
    nanosleep(&left, nullptr);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
