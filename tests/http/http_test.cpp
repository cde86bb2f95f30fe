#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/family_registry.h"
#include "gunzip.h"
#include "json.h"
#include "ports.h"
#include "prometheus.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

constexpr char kNodeID[] = "6f1c1a52-3f0e-4d4b-9a53-1c2f1e7d9b10";

config::Config testConfig(int64_t port = 0) {
  config::Config cfg;
  cfg.HTTP.Port = port;
  cfg.ServiceNodeID = kNodeID;
  cfg.ServiceVersion = "v1.2.3";
  return cfg;
}

// A server recording into `m` (its own metrics when none is given), with a
// capacity of zero everywhere.
common::Result<std::shared_ptr<http::Server>> newServer(
    const config::Config& cfg, std::shared_ptr<metrics::ServiceMetrics> m = std::make_shared<metrics::ServiceMetrics>()) {
  return http::NewServer(cfg, logger::Logger(), std::move(m), [] { return metrics::CapacityFigures{}; });
}

struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string Header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& k) const { return headers.contains(k); }
};

Answer request(int port, const std::string& method, const std::string& target, httplib::Headers headers = {},
               const std::string& body = "", bool decompress = true) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(10));
  cli.set_url_encode(false);
  cli.set_decompress(decompress);
  httplib::Request req;
  req.method = method;
  req.path = target;
  req.headers = std::move(headers);
  if (!req.headers.contains("Accept-Encoding")) req.headers.emplace("Accept-Encoding", "identity");
  if (!body.empty()) {
    req.body = body;
    req.headers.emplace("Content-Type", "text/plain");
  }
  auto r = cli.send(req);
  if (!r) return Answer{-1, httplib::to_string(r.error()), {}};
  return Answer{r->status, r->body, r->headers};
}

using testsupport::Gunzip;

// A collector whose collection fails: a handler failing unexpectedly.
class ThrowingCollector : public metrics::Collector {
 public:
  std::vector<metrics::Desc> Describe() const override {
    return {{"test_throwing", "fails", metrics::MetricType::Gauge, {}}};
  }
  void Collect(std::vector<metrics::Family>&) const override { throw std::runtime_error("boom"); }
};

// One server for the suite, serving the service metrics as the process does;
// the lifecycle tests further below build their own.
class HttpServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    metrics_ = new std::shared_ptr<metrics::ServiceMetrics>(std::make_shared<metrics::ServiceMetrics>());
    ASSERT_TRUE(M().RegisterMetrics());
    auto srv = newServer(testConfig(), *metrics_);
    ASSERT_TRUE(srv) << srv.error().Message();
    server_ = new std::shared_ptr<http::Server>(*srv);
    result_ = new std::optional<common::Error>();
    thread_ = new std::thread([s = *srv] { *result_ = s->Start(); });
    ASSERT_TRUE(testsupport::WaitUntil([] { return (*server_)->Port() > 0; }, std::chrono::seconds(30)));
    port_ = (*server_)->Port();
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) (*server_)->Stop();
    if (thread_ != nullptr) thread_->join();
    if (result_ != nullptr) {
      EXPECT_TRUE(result_->has_value() && **result_ == http::kErrServerClosed);
    }
    delete thread_;
    delete server_;
    delete result_;
    thread_ = nullptr;
    server_ = nullptr;
    result_ = nullptr;
    delete metrics_;
    metrics_ = nullptr;
  }
  static metrics::ServiceMetrics& M() { return **metrics_; }
  static inline std::shared_ptr<metrics::ServiceMetrics>* metrics_ = nullptr;
  static inline std::shared_ptr<http::Server>* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline std::optional<common::Error>* result_ = nullptr;
  static inline int port_ = 0;
};

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;
  std::string allow;  // expected Allow header; empty: none
};

TEST_F(HttpServerTest, Routes) {
  const std::string id = kNodeID;
  const std::string bad = "\"service_node_id is not equal to executed one in this instance\"\n";
  const std::string not_found = "{\"code\":404,\"message\":\"Method not found\"}\n";
  const std::string not_allowed = "{\"message\":\"Method Not Allowed\"}\n";
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string encoded = id;
  encoded.replace(encoded.find('-'), 1, "%2D");

  const std::vector<RouteCase> cases = {
      {"GET", "/ping", 400, bad, ""},
      {"GET", "/ping?service_node_id=", 400, bad, ""},
      {"GET", "/ping?service_node_id", 400, bad, ""},
      {"GET", "/ping?service_node_id=" + upper, 400, bad, ""},
      {"GET", "/ping?service_node_id=" + id, 204, "", ""},
      {"GET", "/ping?service_node_id=" + encoded, 204, "", ""},
      {"GET", "/ping?service_node_id=" + id + "&service_node_id=other", 204, "", ""},
      {"GET", "/ping?service_node_id=other&service_node_id=" + id, 400, bad, ""},
      {"GET", "/ping?&&service_node_id=" + id + "&&", 204, "", ""},
      {"GET", "/ping?SERVICE_NODE_ID=" + id, 400, bad, ""},
      {"GET", "/ping?service_node_id=" + id + "%00", 400, bad, ""},
      {"GET", "/ping?service_node_id=" + id + ";x=1", 400, bad, ""},
      {"GET", "/ping?service_node_id=%zz%", 400, bad, ""},
      {"GET", "/ping?pretty&service_node_id=x", 400, bad, ""},
      {"GET", "/nope", 404, not_found, ""},
      {"POST", "/nope", 404, not_found, ""},
      {"DELETE", "/", 404, not_found, ""},
      {"GET", "/ping/", 404, not_found, ""},
      {"GET", "/PING", 404, not_found, ""},
      {"GET", "/nope?pretty", 404, "{\n  \"code\": 404,\n  \"message\": \"Method not found\"\n}\n", ""},
      {"POST", "/ping", 405, not_allowed, "OPTIONS, GET"},
      {"PUT", "/service-info", 405, not_allowed, "OPTIONS, GET"},
      {"DELETE", "/metrics", 405, not_allowed, "OPTIONS, GET"},
      {"PATCH", "/ping", 405, not_allowed, "OPTIONS, GET"},
      {"POST", "/ping?pretty", 405, "{\n  \"message\": \"Method Not Allowed\"\n}\n", "OPTIONS, GET"},
      {"HEAD", "/ping", 405, "", "OPTIONS, GET"},
      {"OPTIONS", "/ping", 204, "", "OPTIONS, GET"},
      {"OPTIONS", "/metrics", 204, "", "OPTIONS, GET"},
      {"GET", "/service-info",
       200,
       "{\"stand\":\"prod\",\"version\":{\"Major\":1,\"Minor\":2,\"Patch\":3},\"rawVersion\":\"v1.2.3\","
       "\"capacity\":{\"outputsRunning\":0,\"outputsCapacity\":0,\"cpuLoad\":0.00,\"draining\":false,"
       "\"cpuCores\":0,\"portOutputs\":0,\"headroomOutputs\":0}}\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = request(port_, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Header("Allow"), c.allow);
    if (!c.body.empty()) {
      EXPECT_EQ(a.Header("Content-Type"), "application/json");
    }
  }
}

TEST_F(HttpServerTest, ServiceInfoPretty) {
  const std::string want =
      "{\n"
      "  \"stand\": \"prod\",\n"
      "  \"version\": {\n"
      "    \"Major\": 1,\n"
      "    \"Minor\": 2,\n"
      "    \"Patch\": 3\n"
      "  },\n"
      "  \"rawVersion\": \"v1.2.3\",\n"
      "  \"capacity\": {\n"
      "    \"outputsRunning\": 0,\n"
      "    \"outputsCapacity\": 0,\n"
      "    \"cpuLoad\": 0.00,\n"
      "    \"draining\": false,\n"
      "    \"cpuCores\": 0,\n"
      "    \"portOutputs\": 0,\n"
      "    \"headroomOutputs\": 0\n"
      "  }\n"
      "}\n";
  for (const char* target : {"/service-info?pretty", "/service-info?pretty=", "/service-info?pretty=false"}) {
    Answer a = request(port_, "GET", target);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.body, want) << target;
  }
}

TEST_F(HttpServerTest, BodyOfARefusedRequestDoesNotSpoilTheConnection) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // One request at a time: the second goes out once the first is answered.
  auto exchange = [&](const std::string& req, const std::string& until) {
    EXPECT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  std::string got = exchange("POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
                             "{\"message\":\"Method Not Allowed\"}\n");
  got += exchange("GET /ping?service_node_id=" + std::string(kNodeID) + " HTTP/1.1\r\nHost: x\r\n\r\n",
                  "HTTP/1.1 204");
  close(fd);
  size_t first = got.find("HTTP/1.1 405");
  size_t second = got.find("HTTP/1.1 204");
  EXPECT_NE(first, std::string::npos) << got;
  EXPECT_NE(second, std::string::npos) << got;
  EXPECT_LT(first, second) << got;
}

TEST_F(HttpServerTest, LongUrlsAndBodies) {
  Answer a = request(port_, "GET", "/ping?service_node_id=" + std::string(8000, 'a'));
  EXPECT_EQ(a.status, 400);
  a = request(port_, "GET", "/ping?service_node_id=" + std::string(20000, 'a'));
  EXPECT_EQ(a.status, 414);
  a = request(port_, "GET", "/" + std::string(8100, 'p'));
  EXPECT_EQ(a.status, 404);
  a = request(port_, "POST", "/" + std::string(8100, 'p'), {}, "body");
  EXPECT_EQ(a.status, 404);
  a = request(port_, "POST", "/ping", {}, std::string(1 << 20, 'x'));
  EXPECT_TRUE(a.status == 413 || a.status == -1) << a.status;  // refused, maybe before it was all sent
  a = request(port_, "GET", "/ping?service_node_id=" + std::string(kNodeID));
  EXPECT_EQ(a.status, 204);
}

TEST_F(HttpServerTest, ManyConcurrentRequests) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (request(port_, "GET", "/ping?service_node_id=" + std::string(kNodeID)).status == 204) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 24 * 20);
}

TEST_F(HttpServerTest, MetricsFormatsAndCompression) {
  M().AddSipTranslator("ev-http");
  M().SetRequestTime("/siptranslator.Siptranslator/SetBitrate", 7);

  Answer text = request(port_, "GET", "/metrics");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(text.HasHeader("Content-Encoding"));
  for (const char* want : {"# TYPE process_cpu_seconds_total counter\n", "process_open_fds ",
                           "sip_translators_count{event_id=\"ev-http\"} 1\n",
                           "siptranslator_request_processing_time_ms_bucket{request=\"/siptranslator.Siptranslator/"
                           "SetBitrate\",le=\"10\"} 1\n"}) {
    EXPECT_NE(text.body.find(want), std::string::npos) << want;
  }

  Answer om = request(port_, "GET", "/metrics", {{"Accept", "application/openmetrics-text; version=1.0.0"}});
  EXPECT_EQ(om.Header("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(om.body.ends_with("# EOF\n"));
  EXPECT_NE(om.body.find("# TYPE process_cpu_seconds counter\n"), std::string::npos);

  Answer zipped = request(port_, "GET", "/metrics", {{"Accept-Encoding", "gzip"}}, "", false);
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  std::string unzipped = Gunzip(zipped.body).value_or("<bad gzip>");
  EXPECT_TRUE(unzipped.starts_with("# HELP ")) << unzipped.substr(0, 100);
  EXPECT_NE(unzipped.find("sip_translators_count{event_id=\"ev-http\"} 1\n"), std::string::npos);

  Answer both = request(port_, "GET", "/metrics",
                        {{"Accept", "application/openmetrics-text"}, {"Accept-Encoding", "br, gzip;q=0.5"}}, "", false);
  EXPECT_EQ(both.Header("Content-Encoding"), "gzip");
  EXPECT_TRUE(Gunzip(both.body).value_or("<bad gzip>").ends_with("# EOF\n"));

  Answer refused = request(port_, "GET", "/metrics", {{"Accept-Encoding", "gzip;q=0"}}, "", false);
  EXPECT_FALSE(refused.HasHeader("Content-Encoding"));
  EXPECT_TRUE(refused.body.starts_with("# HELP "));
  M().RemoveSipTranslator("ev-http");
}

TEST_F(HttpServerTest, PanicRecovery) {
  auto thrower = std::make_shared<ThrowingCollector>();
  ASSERT_TRUE(M().Exposed().Register(thrower));
  testing::internal::CaptureStdout();
  Answer a = request(port_, "GET", "/metrics");
  Answer pretty = request(port_, "GET", "/metrics?pretty");
  Answer after = request(port_, "GET", "/ping?service_node_id=" + std::string(kNodeID));
  std::string out = testing::internal::GetCapturedStdout();
  M().Exposed().Unregister(thrower);

  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"code\":500,\"message\":\"Internal Server Error\"}\n");
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(pretty.body, "{\n  \"code\": 500,\n  \"message\": \"Internal Server Error\"\n}\n");
  EXPECT_EQ(after.status, 204);

  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l.find("PANIC RECOVER") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  auto json = testsupport::ParseJson(lines[0]);
  ASSERT_TRUE(json) << lines[0];
  const auto& fields = json->struct_value().fields();
  ASSERT_TRUE(fields.contains("message"));
  const std::string& msg = fields.at("message").string_value();
  EXPECT_TRUE(msg.starts_with("[PANIC RECOVER] boom ")) << msg;
  EXPECT_TRUE(msg.ends_with("\n")) << msg;
  EXPECT_LE(msg.size(), std::string("[PANIC RECOVER] boom \n").size() + 4096);
  EXPECT_TRUE(fields.contains("time"));

  EXPECT_EQ(request(port_, "GET", "/metrics").status, 200);
}

// A real Prometheus server scrapes the endpoint (it asks for OpenMetrics) and
// answers queries over both service families.
TEST_F(HttpServerTest, PrometheusScrapesBothFamilies) {
  auto prom = testsupport::PrometheusServer::Start({"127.0.0.1:" + std::to_string(port_)});
  if (!prom) GTEST_SKIP() << prom.error().Message();
  M().AddSipTranslator("ev-prom");
  M().AddSipTranslator("ev-prom");
  M().SetRequestTime("/siptranslator.Siptranslator/AddOutput", 3);
  M().SetRequestTime("/siptranslator.Siptranslator/AddOutput", 700);
  std::atomic<uint64_t> relayed{41};
  auto relay = M().AddRelayOutput("out-prom", "ev-prom", [&] {
    metrics::RelayCounters c;
    c.DatagramsRelayed = relayed;
    return c;
  });
  ASSERT_TRUE(relay);

  auto valueOf = [&](const std::string& expr) -> double {
    auto r = (*prom)->Query(expr);
    if (!r || r->list_value().values_size() != 1) return NAN;
    return testsupport::SampleValue(r->list_value().values(0));
  };
  EXPECT_TRUE(testsupport::WaitUntil([&] { return valueOf("sip_translators_count{event_id=\"ev-prom\"}") == 2; },
                                     std::chrono::seconds(60), std::chrono::milliseconds(250)))
      << (*prom)->Logs();
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return valueOf("siptranslator_request_processing_time_ms_count{request=\"/siptranslator.Siptranslator/"
                       "AddOutput\"}") == 2 &&
               valueOf("siptranslator_request_processing_time_ms_bucket{request=\"/siptranslator.Siptranslator/"
                       "AddOutput\",le=\"5.0\"}") == 1 &&
               valueOf("siptranslator_request_processing_time_ms_bucket{request=\"/siptranslator.Siptranslator/"
                       "AddOutput\",le=\"1000.0\"}") == 2;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(250)));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return valueOf("siptranslator_relay_datagrams_total{output_id=\"out-prom\",event_id=\"ev-prom\"}") == 41; },
      std::chrono::seconds(60), std::chrono::milliseconds(250)));
  auto targets = (*prom)->ActiveTargets();
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->list_value().values_size(), 1);
  const auto& t = targets->list_value().values(0).struct_value().fields();
  EXPECT_EQ(t.at("health").string_value(), "up");
  EXPECT_EQ(t.at("lastError").string_value(), "");

  relay->Reset();
  M().RemoveSipTranslator("ev-prom");
  M().RemoveSipTranslator("ev-prom");
}

// A raw exchange on a fresh connection: reads until `want` bytes, the close
// of the connection or 10 s of silence.
std::string rawExchange(int port, const std::string& request, size_t want = SIZE_MAX) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    while (got.size() < want) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

struct RawCase {
  std::string request;
  std::string answer;
};

// The answers as clients (the discovery check, Prometheus) have always seen
// them, headers and all.
TEST_F(HttpServerTest, AnswersByteForByte) {
  const std::string id = kNodeID;
  const std::string bad = "\"service_node_id is not equal to executed one in this instance\"\n";
  const std::string info =
      "{\"stand\":\"prod\",\"version\":{\"Major\":1,\"Minor\":2,\"Patch\":3},\"rawVersion\":\"v1.2.3\","
      "\"capacity\":{\"outputsRunning\":0,\"outputsCapacity\":0,\"cpuLoad\":0.00,\"draining\":false,"
      "\"cpuCores\":0,\"portOutputs\":0,\"headroomOutputs\":0}}\n";
  const std::string ka = "Keep-Alive: timeout=5, max=5\r\n";
  const std::vector<RawCase> cases = {
      {"GET /ping?service_node_id=" + id + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n" + ka + "\r\n"},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: " + std::to_string(bad.size()) +
           "\r\nContent-Type: application/json\r\n\r\n" + bad},
      {"OPTIONS /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nAllow: OPTIONS, GET\r\nContent-Length: 0\r\n" + ka + "\r\n"},
      {"HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAccept-Ranges: bytes\r\nAllow: OPTIONS, GET\r\nContent-Length: 33\r\n"
       "Content-Type: application/json\r\n" +
           ka + "\r\n"},
      {"DELETE /ping HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: OPTIONS, GET\r\nContent-Length: 33\r\nContent-Type: application/json\r\n" +
           ka + "\r\n{\"message\":\"Method Not Allowed\"}\n"},
      {"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 42\r\nContent-Type: application/json\r\n" + ka +
           "\r\n{\"code\":404,\"message\":\"Method not found\"}\n"},
      {"GET /service-info HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(info.size()) + "\r\nContent-Type: application/json\r\n" +
           ka + "\r\n" + info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(rawExchange(port_, c.request, c.answer.size()), c.answer);
  }
  std::string metrics = rawExchange(port_, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string head = metrics.substr(0, metrics.find("\r\n\r\n") + 4);
  std::string body = metrics.substr(head.size());
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nVary: Accept-Encoding\r\n\r\n");
}

// Framing that cannot be served is refused at once, before any timeout, and
// leaves the server serving.
TEST_F(HttpServerTest, BadFramingIsRefusedAtOnce) {
  const std::vector<RawCase> cases = {
      {"POST /ping HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /ping HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /ping HTTP/1.1\r\nContent-Length: ten\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /ping HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "HTTP/1.1 400 "},
      {"GET /ping HTTP/1.1\r\nContent-Length:\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /ping HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 413 "},
      {"POST /ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 411 "},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /ping HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
      {"GET  /ping HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /ping HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /ping HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /ping HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET /" + std::string(10000, 'p') + " HTTP/1.1\r\n", "HTTP/1.1 414 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    const auto start = std::chrono::steady_clock::now();
    std::string got = rawExchange(port_, c.request);
    EXPECT_TRUE(got.starts_with(c.answer)) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    // The read timeout is 5 s: an answer at once comes well before it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
  EXPECT_EQ(request(port_, "GET", "/ping?service_node_id=" + std::string(kNodeID)).status, 204);
}

// Requests sent back to back in one write are all answered, in order; the
// fifth on a connection closes it.
TEST_F(HttpServerTest, PipelinedRequests) {
  const std::string ping = "GET /ping?service_node_id=" + std::string(kNodeID) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string all;
  for (int i = 0; i < 6; ++i) all += ping;
  std::string got = rawExchange(port_, all);
  size_t answers = 0;
  for (size_t pos = got.find("HTTP/1.1 204 "); pos != std::string::npos; pos = got.find("HTTP/1.1 204 ", pos + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 5u) << got;
  EXPECT_TRUE(got.ends_with("Connection: close\r\nContent-Length: 0\r\n\r\n")) << got;
}

// Connections that send nothing, or half a request, hold no worker: others
// are answered meanwhile (each within the 10 s receive timeout of the helper).
TEST_F(HttpServerTest, IdleConnectionsDoNotDelayOthers) {
  std::vector<int> held;
  for (int i = 0; i < 300; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (i % 10 == 0) send(fd, "GET /ping HTTP/1.1\r\nHo", 22, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(request(port_, "GET", "/ping?service_node_id=" + std::string(kNodeID)).status, 204);
  }
  for (int fd : held) close(fd);
}

// ---- lifecycle: each test builds its own server ----

TEST(HttpLifecycleTest, StartPrintsTheLineAndStopEndsServing) {
  auto srv = newServer(testConfig());
  ASSERT_TRUE(srv) << srv.error().Message();
  std::optional<common::Error> result;
  testing::internal::CaptureStdout();
  std::thread t([&] { result = (*srv)->Start(); });
  bool up = testsupport::WaitUntil([&] { return (*srv)->Port() > 0; }, std::chrono::seconds(30));
  int port = (*srv)->Port();
  Answer a = request(port, "GET", "/ping?service_node_id=" + std::string(kNodeID));
  Answer v6;
  {
    httplib::Client cli("::1", port);
    auto r = cli.Get("/service-info");
    v6.status = r ? r->status : -1;
  }
  (*srv)->Stop();
  (*srv)->Stop();  // idempotent
  t.join();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(up);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(v6.status, 200);  // all local addresses, IPv6 included
  EXPECT_EQ(out, "⇨ http server started on [::]:" + std::to_string(port) + "\n");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, http::kErrServerClosed);
  EXPECT_EQ((*srv)->Port(), 0);
  EXPECT_EQ(request(port, "GET", "/ping").status, -1);  // nothing listens any more
}

// Building a server registers nothing: "/metrics" shows what its owner put
// into the metrics' registry, at each scrape.
TEST(HttpLifecycleTest, MetricsAreRegisteredByTheOwner) {
  auto m = std::make_shared<metrics::ServiceMetrics>();
  auto srv = newServer(testConfig(), m);
  ASSERT_TRUE(srv) << srv.error().Message();
  testing::internal::CaptureStdout();
  std::thread t([&] { (void)(*srv)->Start(); });
  const bool up = testsupport::WaitUntil([&] { return (*srv)->Port() > 0; }, std::chrono::seconds(30));
  const int port = (*srv)->Port();
  Answer before = request(port, "GET", "/metrics");
  auto registered = m->RegisterMetrics();
  m->AddSipTranslator("ev-owner");
  Answer after = request(port, "GET", "/metrics");
  (*srv)->Stop();
  t.join();
  (void)testing::internal::GetCapturedStdout();

  ASSERT_TRUE(up);
  ASSERT_TRUE(registered) << registered.error().Message();
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body.find("sip_translators_count"), std::string::npos) << before.body;
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find("sip_translators_count{event_id=\"ev-owner\"} 1"), std::string::npos) << after.body;
}

TEST(HttpLifecycleTest, BusyPortFailsStart) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int no = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin6_port);

  auto srv = newServer(testConfig(port));
  ASSERT_TRUE(srv);
  common::Error err = (*srv)->Start();
  close(fd);
  EXPECT_NE(err, http::kErrServerClosed);
  EXPECT_EQ(err.Message(), "listen tcp :" + std::to_string(port) + ": bind: Address already in use");
}

TEST(HttpLifecycleTest, StopBeforeStartAndBadPort) {
  auto srv = newServer(testConfig());
  ASSERT_TRUE(srv);
  (*srv)->Stop();
  EXPECT_EQ((*srv)->Start(), http::kErrServerClosed);
  srv->reset();

  auto bad = newServer(testConfig(70000));
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)->Start().Message(), "listen tcp: address 70000: invalid port");
}

TEST(HttpLifecycleTest, StopRacesStart) {
  for (int i = 0; i < 20; ++i) {
    auto srv = newServer(testConfig());
    ASSERT_TRUE(srv);
    testing::internal::CaptureStdout();
    std::optional<common::Error> result;
    std::thread t([&] { result = (*srv)->Start(); });
    if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(i));
    (*srv)->Stop();
    t.join();
    (void)testing::internal::GetCapturedStdout();
      ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, http::kErrServerClosed);
  }
}

}  // namespace
