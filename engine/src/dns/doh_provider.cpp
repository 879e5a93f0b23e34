#include "dns/doh_provider.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "common/base64.h"
#include "common/cross_thread_result.h"
#include "common/http/http_client.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/poison_lock.h"
#include "dns/codec.h"
#include "dns/dot_provider.h"
#include "platform/redirected_interface.h"

namespace quarnel::dns {

namespace {

namespace asio = boost::asio;
using common::Result;

struct HttpReply {
  long status = 0;
  Bytes body;
};


}  // namespace

// One provider's transfer thread and its curl multi handle. Requests come in
// through a small locked queue (only this provider's queries share it) and
// the thread is woken with curl_multi_wakeup; results go back through each
// request's CrossThreadResult.
class DohTransport {
 public:
  struct Request {
    std::string url;
    std::string resolve_entry;
    std::string ca_pem;
    long timeout_ms = 5000;
    std::shared_ptr<common::CrossThreadResult<Result<HttpReply>>> slot;
    // Owned by the transfer thread.
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    char error[CURL_ERROR_SIZE] = {0};
    HttpReply reply;
    bool too_large = false;
  };

  static Result<std::unique_ptr<DohTransport>> create() {
    common::curl_global();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->ssl_version == nullptr)
      return common::fail("HTTP client failed to initialise: no TLS backend is available");
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return common::fail("HTTP client failed to initialise: no TLS backend is available");
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    return std::unique_ptr<DohTransport>(new DohTransport(multi));
  }

  ~DohTransport() { close(); }

  // Stops the transfer thread for good and lets go of its connections; what
  // it had in hand, and whatever comes later, fails with "DoH provider
  // closed".
  void close() {
    std::deque<std::shared_ptr<Request>> unstarted;
    {
      auto queue = queue_.lock();
      if (queue->stop) return;
      queue->stop = true;
      unstarted.swap(queue->incoming);
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& r : active_) {
      finish_easy(*r);
      r->slot->deliver(common::fail("DoH provider closed"));
    }
    active_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (auto& r : unstarted) r->slot->deliver(common::fail("DoH provider closed"));
  }

  void submit(std::shared_ptr<Request> r) {
    {
      auto queue = queue_.lock();
      if (queue->stop) {
        r->slot->deliver(common::fail("DoH provider closed"));
        return;
      }
      queue->incoming.push_back(std::move(r));
      // Under the lock: once `stop` is set, close() may free the handle.
      curl_multi_wakeup(multi_);
    }
  }

  void cancel(std::shared_ptr<Request> r) {
    {
      auto queue = queue_.lock();
      if (queue->stop) return;
      queue->cancels.push_back(std::move(r));
      curl_multi_wakeup(multi_);
    }
  }

 private:
  explicit DohTransport(CURLM* multi) : multi_(multi) {
    thread_ = std::thread([this] {
      common::set_thread_name("doh-transfer");
      run();
    });
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* r = static_cast<Request*>(user);
    const std::size_t len = size * n;
    if (r->reply.body.size() + len > kMaxDohResponseBytes) {
      r->too_large = true;
      return 0;  // aborts the transfer
    }
    r->reply.body.insert(r->reply.body.end(), data, data + len);
    return len;
  }

  void start(const std::shared_ptr<Request>& r) {
    CURL* e = curl_easy_init();
    if (e == nullptr) {
      r->slot->deliver(common::fail("HTTP client could not start a request"));
      return;
    }
    r->easy = e;
    r->headers = curl_slist_append(nullptr, "Content-Type: application/dns-message");
    r->headers = curl_slist_append(r->headers, "Accept: application/dns-message");
    curl_easy_setopt(e, CURLOPT_URL, r->url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->headers);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, r->timeout_ms);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &DohTransport::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, r.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, r.get());
    // libcurl's own sockets would be inherited by the engine's children.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION,
                     +[](void*, curlsocktype, curl_sockaddr* a) -> curl_socket_t {
                       return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
                     });
    if (!r->resolve_entry.empty()) {
      r->resolve = curl_slist_append(nullptr, r->resolve_entry.c_str());
      curl_easy_setopt(e, CURLOPT_RESOLVE, r->resolve);
    }
    if (!r->ca_pem.empty()) {
      curl_blob blob{r->ca_pem.data(), r->ca_pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_multi_add_handle(multi_, e);
    active_.push_back(r);
  }

  void finish_easy(Request& r) {
    if (r.easy != nullptr) {
      curl_multi_remove_handle(multi_, r.easy);
      curl_easy_cleanup(r.easy);
      r.easy = nullptr;
    }
    curl_slist_free_all(r.headers);
    curl_slist_free_all(r.resolve);
    r.headers = r.resolve = nullptr;
  }

  void drop(Request* r) {
    for (auto it = active_.begin(); it != active_.end(); ++it)
      if (it->get() == r) {
        finish_easy(**it);
        active_.erase(it);
        return;
      }
  }

  void complete(CURL* easy, CURLcode code) {
    Request* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
    std::shared_ptr<Request> r;
    for (auto& a : active_)
      if (a.get() == raw) r = a;
    if (!r) return;
    if (code == CURLE_OK) {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r->reply.status);
      r->slot->deliver(std::move(r->reply));
    } else if (r->too_large) {
      r->slot->deliver(common::fail(fmt::format("DoH response larger than {} bytes", kMaxDohResponseBytes)));
    } else {
      std::string text = r->error[0] != '\0' ? std::string(r->error) : std::string(curl_easy_strerror(code));
      r->slot->deliver(common::fail(std::move(text), static_cast<int>(code)));
    }
    drop(raw);
  }

  void run() {
    for (;;) {
      std::deque<std::shared_ptr<Request>> incoming, cancels;
      {
        auto queue = queue_.lock();
        if (queue->stop) return;
        incoming.swap(queue->incoming);
        cancels.swap(queue->cancels);
      }
      for (auto& r : incoming) start(r);
      for (auto& r : cancels) drop(r.get());
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left))
        if (m->msg == CURLMSG_DONE) complete(m->easy_handle, m->data.result);
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // What callers hand the transfer thread, and whether it has stopped.
  struct Queue {
    bool stop = false;
    std::deque<std::shared_ptr<Request>> incoming;
    std::deque<std::shared_ptr<Request>> cancels;
  };

  CURLM* multi_;
  common::PoisonMutex<Queue> queue_;
  std::vector<std::shared_ptr<Request>> active_;  // transfer thread only
  std::thread thread_;
};

DohProvider::~DohProvider() = default;

void DohProvider::close() {
  if (transport_) transport_->close();
}

std::string DohProvider::request_url(std::span<const std::uint8_t> wire) const {
  return endpoint_ + "?dns=" + common::base64url_encode(wire);
}

Task<Result<std::shared_ptr<DohProvider>>> new_doh_provider(std::string endpoint, std::shared_ptr<ResponseCache> cache,
                                                           DohOptions options) {
  common::curl_global();
  std::shared_ptr<DohProvider> p(new DohProvider());
  CURLU* url = curl_url();
  CURLUcode uc = url ? curl_url_set(url, CURLUPART_URL, endpoint.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
  if (uc != CURLUE_OK) {
    LOG_WARN(kProviderLogTarget, "DoH endpoint URL unparseable - no bootstrap pin url={} error={}", endpoint,
             curl_url_strerror(uc));
  } else {
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(url, CURLUPART_HOST, &host, 0);
    curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    std::string host_text = host ? host : "";
    const long port_number = port ? std::strtol(port, nullptr, 10) : 443;
    curl_free(host);
    curl_free(port);
    if (host_text.empty()) {
      LOG_WARN(kProviderLogTarget, "DoH endpoint has no host - cannot pin a bootstrap address url={}", endpoint);
    } else {
      // An IPv6 literal comes bracketed from the URL.
      std::string lookup_host = host_text;
      if (lookup_host.size() > 2 && lookup_host.front() == '[' && lookup_host.back() == ']')
        lookup_host = lookup_host.substr(1, lookup_host.size() - 2);
      const auto port16 = static_cast<std::uint16_t>(port_number > 0 && port_number < 65536 ? port_number : 443);
      auto found = co_await bootstrap_lookup_upstream(lookup_host, port16, options.bootstrap);
      if (found) {
        LOG_INFO(kProviderLogTarget, "DoH upstream pinned at bootstrap (no runtime OS lookup) host={} addrs={}",
                 lookup_host, format_socket_addresses(*found));
        // An address literal needs no resolving; a name is bound to the
        // addresses found.
        boost::system::error_code literal_ec;
        asio::ip::make_address(lookup_host, literal_ec);
        if (literal_ec) {
          std::string entry = fmt::format("{}:{}:", host_text, port16);
          for (std::size_t i = 0; i < found->size(); ++i) {
            if (i > 0) entry += ",";
            const auto& ip = (*found)[i].ip;
            entry += ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
          }
          p->resolve_entry_ = std::move(entry);
        }
        p->pinned_ = true;
      } else {
        LOG_WARN(kProviderLogTarget,
                 "DoH bootstrap lookup failed - provider will FAIL-FAST (not fall back to query-time getaddrinfo, "
                 "which DEADLOCKS if system DNS is redirected at us). The registry uses the other providers; this one "
                 "recovers on the next restart. host={} error={}",
                 lookup_host, found.error().full_text());
      }
    }
  }
  if (url) curl_url_cleanup(url);

  auto transport = DohTransport::create();
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  p->transport_ = std::move(*transport);
  p->endpoint_ = std::move(endpoint);
  p->cache_ = std::move(cache);
  p->options_ = std::move(options);
  co_return p;
}

Task<Result<Message>> DohProvider::query(Message request) {
  auto self = shared_from_this();
  if (request.questions.empty()) co_return common::fail("Empty DNS query");
  const Question question = request.questions.front();
  if (cache_) {
    if (auto hit = cache_->response_cache_get(question.name, question.type)) co_return std::move(*hit);
  }
  if (platform::redirected_interface_index().load() != 0 && !pinned_)
    co_return common::fail(fmt::format(
        "DoH provider {} is unpinned (bootstrap lookup failed) AND system DNS is redirected at this proxy - refusing "
        "a query-time OS lookup that would deadlock; restart to re-pin",
        endpoint_));
  auto wire = serialize_message(request);
  if (!wire) co_return std::unexpected(wire.error());

  auto r = std::make_shared<DohTransport::Request>();
  r->url = request_url(*wire);
  r->resolve_entry = resolve_entry_;
  r->ca_pem = options_.test_ca_pem;
  r->timeout_ms = static_cast<long>(options_.timeout.count());
  r->slot = common::CrossThreadResult<Result<HttpReply>>::create(co_await asio::this_coro::executor);
  transport_->submit(r);
  auto outcome = co_await r->slot->wait(std::chrono::steady_clock::time_point::max());
  if (outcome != common::CrossThreadResult<Result<HttpReply>>::Outcome::Ready) {
    transport_->cancel(r);  // removes the transfer from the multi handle: it really ends
    co_return common::fail("DoH request cancelled");
  }
  Result<HttpReply> reply = r->slot->take();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto answer = read_doh_reply(reply->status, reply->body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answers_questions(request, *answer)) co_return common::fail("DoH answer is for another question");
  if (cache_) cache_->response_cache_insert(question.name, question.type, *answer);
  co_return std::move(*answer);
}

common::Result<Message> read_doh_reply(long status, std::span<const std::uint8_t> body) {
  if (status < 200 || status > 299)
    return common::fail(fmt::format("DoH request failed: {}", common::http_status_text(status)));
  return parse_message(body);
}

}  // namespace quarnel::dns
