/*
 * Drives Client against local Server instances and checks exact error texts, the requests the
 * server recorded and what the decoder filled in. ClientFor, Get and Post are shared helpers: the
 * first builds a client that trusts the server's CA, the others send one request with a throwaway
 * destination. A test that needs an answer starts its own server, whose handler decides the reply.
 * Two checks need private kernel namespaces, so they run as exit tests in a child process that
 * exits with 0 on success, or with 1 after printing a reason to stderr.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "internal/base/context.h"
#include "internal/controlclient/client.h"
#include "internal/controlclient/test_server.h"

namespace tovik::controlclient {
namespace {

using testing::Request;
using testing::Response;
using testing::Server;

constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Accepts an empty object or one with a "name" text; refuses other keys.
struct Named {
  std::string name;
  // The decoder captures this, so the Named object must stay alive and in place until the call
  // that uses the decoder has returned. Keys match whatever their case, so "NAME" also fills name.
  Decoder MakeDecoder() {
    return [this](const json::Value& v) {
      json::Fields f(v, json::Unknown::kRefuse, json::KeyMatch::kFoldCase);
      f.Get("name", name);
      return f.Done();
    };
  }
};

// The suffix is joined to the server's URL as it stands, so a base path must bring its own leading
// slash.
Client ClientFor(const Server& server, std::string_view suffix = "") {
  auto client = Client::NewWithCAPEM(server.Url() + std::string(suffix), server.CaPem());
  EXPECT_TRUE(client) << client.error().Text();
  return *client;
}

// The decoded name is dropped on return; callers see only the status. With an empty token the
// request carries no Authorization header, as RequestShape checks.
base::Status Get(const Client& client, std::string_view path, std::string_view token = "") {
  Named into;
  return client.Get(base::Context(), path, {}, token, into.MakeDecoder());
}

// Without decode the client gets a null decoder, and then the content of a 2xx answer is not
// checked. Refusals relies on this: the same answer passes one way and fails the other.
base::Status Post(const Client& client, std::string_view path,
                  std::optional<std::string> body = std::nullopt, bool decode = false) {
  Named into;
  Decoder d = into.MakeDecoder();
  return client.Call(base::Context(), "POST", path, "", body, decode ? &d : nullptr);
}

TEST(ClientURLTest, Refusals) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://api.example/?a=1", "invalid Control API URL"},
      {"https://api.example/#frag", "invalid Control API URL"},
      {"https://user@api.example/", "invalid Control API URL"},
      {"https://user:pw@api.example/", "invalid Control API URL"},
      {"http://127.0.0.1\\@evil.example/", "invalid Control API URL"},
      {"https:///v1", "invalid Control API URL"},
      {"https:/api.example", "invalid Control API URL"},
      {"https://", "invalid Control API URL"},
      {"not a url", "invalid Control API URL"},
      {"http://api.example", "Control API requires HTTPS except on loopback"},
      {"http://127.0.0.2", "Control API requires HTTPS except on loopback"},
      {"http://10.0.0.1:80", "Control API requires HTTPS except on loopback"},
      {"http://localhost.example", "Control API requires HTTPS except on loopback"},
      {"ftp://127.0.0.1", "Control API requires HTTPS except on loopback"},
      // Loopback by address, but not one of the three hosts as written.
      {"http://127.1", "Control API requires HTTPS except on loopback"},
      {"http://[0:0::1]", "Control API requires HTTPS except on loopback"},
  };
  for (const auto& c : cases) {
    auto client = Client::NewWithCAPEM(c.url, "");
    ASSERT_FALSE(client) << c.url;
    EXPECT_EQ(client.error().Text(), c.want) << c.url;
  }
  for (const char* ok : {"http://localhost", "http://LOCALHOST:8080", "http://127.0.0.1:1",
                         "http://[::1]:9", "http://[::1]", "HTTPS://api.example/base/",
                         "https://api.example/?", "https://api.example/#"}) {
    EXPECT_TRUE(Client::NewWithCAPEM(ok, "")) << ok;
  }
}

TEST(ClientURLTest, TrustRootRefusals) {
  // Only the CA text of this server is used; no request is sent to it. It supplies a valid PEM, so
  // the refusal below must come from the http scheme and not from the certificate.
  Server server([](const Request&) { return Response{}; });
  auto http = Client::NewWithCAPEM("http://127.0.0.1:1", server.CaPem());
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().Text(), "Control API CA requires HTTPS");
  // Two ways to be invalid: text with no PEM block at all, and a correctly framed block whose
  // content is no certificate. Both must fail when the client is built, not at the first request.
  for (const char* pem :
       {"junk", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    auto bad = Client::NewWithCAPEM("https://api.example", pem);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "invalid Control API CA PEM");
  }
}

TEST(ClientURLTest, RequestPathKeepsBasePrefix) {
  // Plain HTTP is enough to see the request target. It also means the clients below must be built
  // with an empty PEM, since a CA together with http is refused.
  Server server([](const Request&) { return Response{.body = "{}"}; }, Server::Mode::kHttp);
  const struct {
    const char* suffix;
    const char* target;
  } cases[] = {
      {"", "/v1/client/routes"},
      {"/", "/v1/client/routes"},
      {"/base", "/base/v1/client/routes"},
      {"/base/", "/base/v1/client/routes"},
      {"/base//", "/base/v1/client/routes"},
      // An escape of the base path is sent as written, not escaped a second time.
      {"/a%20b/", "/a%20b/v1/client/routes"},
  };
  // One server collects the requests of all rows, so back() is the one just sent. The base's
  // trailing slashes go before the path is added: "/base//" and "/v1/client/routes" give
  // "/base/v1/client/routes".
  for (const auto& c : cases) {
    auto client = Client::NewWithCAPEM(server.Url() + c.suffix, "");
    ASSERT_TRUE(client);
    ASSERT_TRUE(Get(*client, "/v1/client/routes")) << c.suffix;
    EXPECT_EQ(server.Requests().back().target, c.target) << c.suffix;
  }
}

TEST(ClientTrustTest, ExtraRootsFromEnvironment) {
  Server server([](const Request&) { return Response{.body = R"({"name":"ok"})"}; });
  // Without the minted CA the server's certificate is not trusted.
  auto plain = Client::NewWithCAPEM(server.Url(), "");
  ASSERT_TRUE(plain);
  // This failure is what gives the later success its meaning: the same server is reached once the
  // environment variable names its CA.
  EXPECT_FALSE(Get(*plain, "/v1/x"));

  const std::string dir = ::testing::TempDir();
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  const std::string path = dir + "/ca-" + std::to_string(::getpid()) + ".pem";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Client::New reads it.
  std::ofstream(path) << server.CaPem();
  ::setenv("TOVIK_CONTROL_API_CA", path.c_str(), 1);
  auto trusted = Client::New(server.Url());
  ASSERT_TRUE(trusted) << trusted.error().Text();
  EXPECT_TRUE(Get(*trusted, "/v1/x"));

  ::setenv("TOVIK_CONTROL_API_CA", (path + ".missing").c_str(), 1);
  // A variable that names an unreadable file is an error when the client is built. It does not
  // fall back to the system roots alone, and the text gives the path so that the setting can be
  // found.
  auto missing = Client::New(server.Url());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "read Control API CA: open " + path + ".missing: no such file or directory");
  ::setenv("TOVIK_CONTROL_API_CA", path.c_str(), 1);
  // A CA from the environment follows the same rule as one passed in directly: with an http URL it
  // is refused, not ignored.
  auto http = Client::New("http://127.0.0.1:1");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().Text(), "Control API CA requires HTTPS");
  ::unsetenv("TOVIK_CONTROL_API_CA");
  std::remove(path.c_str());
}

// Runs in a child process with a mount namespace of its own, where the system's trust store holds
// only the CA of one test server: a client given the CA of another server as extra roots must
// trust both.
void CheckExtraRootsKeepSystemRoots() {
  // Ends the child at once without running destructors or exit handlers. Since it does not return,
  // the code after each check may use the client it has just tested.
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  Server system_signed([](const Request&) { return Response{.body = "{}"}; });
  Server extra_signed([](const Request&) { return Response{.body = "{}"}; });
  Server unknown([](const Request&) { return Response{.body = "{}"}; });
  const std::string store = "/etc/ssl/certs/ca-certificates.crt";
  const std::string fake = ::testing::TempDir() + "/system-roots-" + std::to_string(::getpid());
  std::ofstream(fake) << system_signed.CaPem();
  // The order matters. unshare first gives this thread its own mount table, then making every
  // mount private stops changes from spreading back to the host, and only then is the fake store
  // bound over the real one.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(fake.c_str(), store.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    fail(std::string("private trust store: ") + std::strerror(errno));
  }
  // The bind mount keeps the file's content reachable at the store path, so the temporary name can
  // go now, before any later exit could leave it behind.
  std::remove(fake.c_str());
  auto plain = Client::NewWithCAPEM(system_signed.Url(), "");
  // Shows that the client really reads the replaced store. Without this, a failure in the loop
  // below could be blamed on the extra roots when the mount had no effect.
  if (!plain || !Get(*plain, "/v1/x")) fail("the system store is not the one mounted");
  // Both clients get the same extra CA. The first server proves that the system roots still count
  // beside it, the second that the extra root was added.
  for (const Server* server : {&system_signed, &extra_signed}) {
    auto client = Client::NewWithCAPEM(server->Url(), extra_signed.CaPem());
    if (!client) fail(client.error().Text());
    if (auto s = Get(*client, "/v1/x"); !s) fail(server->Url() + ": " + s.error().Text());
  }
  // The opposite check: a server signed by neither CA must be refused, otherwise a client that
  // skipped verification would pass everything above.
  auto other = Client::NewWithCAPEM(unknown.Url(), extra_signed.CaPem());
  if (!other || Get(*other, "/v1/x")) fail("a server of neither CA was trusted");
  std::_Exit(0);
}

TEST(ClientTrustTest, ExtraRootsKeepSystemRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // A bind mount needs an existing target, so there is nothing to cover on a system that keeps its
  // store elsewhere.
  if (::access("/etc/ssl/certs/ca-certificates.crt", F_OK) != 0) {
    GTEST_SKIP() << "no system trust store";
  }
  // In this style the child starts the test binary afresh instead of carrying on from a bare fork,
  // so it does not inherit a process whose other threads are gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckExtraRootsKeepSystemRoots(), ::testing::ExitedWithCode(0), "");
}

TEST(ClientGetTest, RequestShape) {
  Server server([](const Request&) { return Response{.body = R"({"NAME":"x"})"}; });
  Client client = ClientFor(server);
  Named into;
  ASSERT_TRUE(client.Get(base::Context(), "/v1/client/routes",
                         {{"schema", {"2"}}, {"a", {"x y", "&"}}}, kToken, into.MakeDecoder()));
  EXPECT_EQ(into.name, "x");
  ASSERT_TRUE(client.Get(base::Context(), "/v1/public/content", {}, "", into.MakeDecoder()));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // The query is sorted by key, so "a" comes before "schema" although it was given second, while
  // the values of one key keep their order. A space becomes "+" and "&" becomes "%26".
  EXPECT_EQ(requests[0].target, "/v1/client/routes?a=x+y&a=%26&schema=2");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].target, "/v1/public/content");
  EXPECT_FALSE(requests[1].headers.contains("authorization"));
}

TEST(ClientGetTest, KeyGivenTwiceTakesItsLastValue) {
  // Keys that differ only in case count as the same field. In the second pair the later null does
  // not clear the name, so "a" stays.
  for (const auto& [body, want] : {std::pair{R"({"name":"a","NAME":"b"})", "b"},
                                   std::pair{R"({"name":"a","Name":null})", "a"}}) {
    Server server([body](const Request&) { return Response{.body = body}; });
    Named into;
    ASSERT_TRUE(ClientFor(server).Get(base::Context(), "/v1/x", {}, "", into.MakeDecoder()));
    EXPECT_EQ(into.name, want) << body;
  }
}

// These requests are refused before anything is sent, which the empty request list at the end
// confirms: a path outside "/v1/", an empty decoder, and a token with a line break that would
// start a new header.
TEST(ClientGetTest, LocalRefusals) {
  Server server([](const Request&) { return Response{.body = "{}"}; });
  Client client = ClientFor(server);
  EXPECT_EQ(Get(client, "/v2/x").error().Text(), "invalid Control API request");
  EXPECT_EQ(Get(client, "v1/x").error().Text(), "invalid Control API request");
  EXPECT_EQ(client.Get(base::Context(), "/v1/x", {}, "", Decoder()).error().Text(),
            "invalid Control API request");
  EXPECT_EQ(Get(client, "/v1/x", "tok\r\nX-Injected: 1").error().Text(),
            "invalid Control API request");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ClientGetTest, AnswerCapsAndDecoding) {
  const struct {
    const char* path;
    std::string body;
    // A null pointer means the request must fail but the text is left open.
    const char* want;  // empty for success
  } cases[] = {
      {"/v1/x", "{}" + std::string(kResponseCap - 2, ' '), ""},
      {"/v1/x", "{}" + std::string(kResponseCap - 1, ' '), "Control API response too large"},
      {"/v1/client/mobile-access", "{}" + std::string(kMobileAccessResponseCap - 2, ' '), ""},
      {"/v1/client/mobile-access", "{}" + std::string(kMobileAccessResponseCap - 1, ' '),
       "Control API response too large"},
      {"/v1/client/mobile-access/", "{}" + std::string(kResponseCap - 1, ' '),
       "Control API response too large"},
      {"/v1/x", "{}\r\n\t ", ""},
      {"/v1/x", "null", ""},
      {"/v1/x", "{} {}", "trailing Control API response data"},
      {"/v1/x", "{}x", "trailing Control API response data"},
      {"/v1/x", R"({"name":"a","other":1})", "json: unknown field \"other\""},
      {"/v1/x", "", nullptr},
      {"/v1/x", "[1]", nullptr},
  };
  // The caps are inclusive. "{}" is two bytes, so cap - 2 spaces land exactly on the cap and pass,
  // and one more space is refused. The mobile-access path has a cap of its own, matched exactly:
  // with a trailing slash the general cap applies again.
  for (const auto& c : cases) {
    Server server([&](const Request&) { return Response{.body = c.body}; });
    auto s = Get(ClientFor(server), c.path);
    if (c.want == nullptr) {
      EXPECT_FALSE(s) << c.body;
    } else if (*c.want == '\0') {
      EXPECT_TRUE(s) << c.path << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.path << " " << c.body.size();
      EXPECT_EQ(s.error().Text(), c.want) << c.path << " " << c.body.size();
    }
  }
}

TEST(ClientStatusTest, GetAndCallStatuses) {
  const struct {
    bool call;
    const char* path;
    int status;
    std::string body;
    const char* text;
    // Tells whether As<StatusError> finds a status in the error. Call gives one for each refused
    // status here except 401; Get gives one in a single row, 404 on the mobile-access path.
    int status_error;  // 0 when the status cannot be read back
    // Taken from the "error" text of the answer, with extra keys tolerated. It stays empty when
    // the body is not JSON, has data after the object or holds a non-text value, and the status is
    // still reported.
    const char* message;
  } cases[] = {
      {false, "/v1/x", 401, "", "Control API credential rejected", 0, ""},
      {false, "/v1/x", 403, "", "Control API credential rejected", 0, ""},
      {false, "/v1/x", 204, "", "Control API returned HTTP 204", 0, ""},
      {false, "/v1/x", 500, R"({"error":"boom"})", "Control API returned HTTP 500", 0, ""},
      {false, "/v1/x", 304, "", "Control API returned HTTP 304", 0, ""},
      {false, "/v1/client/mobile-access", 404, R"({"error":"x"})", "Control API returned HTTP 404",
       404, ""},
      {true, "/v1/x", 401, "", "Control API credential rejected", 0, ""},
      {true, "/v1/x", 403, "", "Control API returned HTTP 403", 403, ""},
      {true, "/v1/x", 409, R"({"error":"limit","extra":[1]})", "Control API returned HTTP 409", 409,
       "limit"},
      {true, "/v1/x", 409, "not json", "Control API returned HTTP 409", 409, ""},
      {true, "/v1/x", 409, R"({"Error":"limit"})", "Control API returned HTTP 409", 409, "limit"},
      {true, "/v1/x", 409, R"({"error":"limit"} {})", "Control API returned HTTP 409", 409, ""},
      {true, "/v1/x", 503, R"({"error":7})", "Control API returned HTTP 503", 503, ""},
      {true, "/v1/x", 301, "{}", "Control API returned HTTP 301", 301, ""},
      {true, "/v1/x", 500, std::string(kResponseCap, 'x'), "Control API returned HTTP 500", 500,
       ""},
      {true, "/v1/x", 500, std::string(kResponseCap + 1, 'x'), "Control API response too large", 0,
       ""},
  };
  // The last two rows differ by one byte. A body exactly at the cap still yields HTTP 500, but one
  // byte more turns the result into a size error with no status to read.
  for (const auto& c : cases) {
    Server server([&](const Request&) { return Response{.status = c.status, .body = c.body}; });
    Client client = ClientFor(server);
    auto s = c.call ? Post(client, c.path) : Get(client, c.path, kToken);
    ASSERT_FALSE(s) << c.status;
    EXPECT_EQ(s.error().Text(), c.text) << c.status;
    // Call treats only 401 as a rejected credential, whereas Get treats 403 the same way. A 403
    // from Call keeps its status so that the caller can act on it.
    EXPECT_EQ(s.error().Is(kErrUnauthorized), c.status == 401 || (!c.call && c.status == 403));
    const StatusError* status = s.error().As<StatusError>();
    EXPECT_EQ(status ? status->status : 0, c.status_error) << c.status;
    if (status) {
      EXPECT_EQ(status->message, c.message);
    }
    // The token must not leak into error text, which may end up in logs.
    EXPECT_EQ(s.error().Text().find(kToken), std::string::npos);
  }
}

TEST(ClientCallTest, RequestShapeAndAnswers) {
  // Answers 201 or 204 by method, so the test also shows that success is not limited to 200.
  Server server([](const Request& r) {
    return Response{.status = r.method == "DELETE" ? 204 : 201, .body = R"({"name":"made"})"};
  });
  Client client = ClientFor(server);
  Named into;
  Decoder d = into.MakeDecoder();
  ASSERT_TRUE(client.Call(base::Context(), "POST", "/v1/client/mobile-access", kToken,
                          R"({"label":"a","route_id":""})", &d));
  EXPECT_EQ(into.name, "made");
  ASSERT_TRUE(client.Call(base::Context(), "DELETE", "/v1/client/mobile-access/ab", kToken,
                          std::nullopt, nullptr));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/client/mobile-access");
  EXPECT_EQ(requests[0].body, R"({"label":"a","route_id":""})");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].target, "/v1/client/mobile-access/ab");
  EXPECT_EQ(requests[1].body, "");
  // The content type goes out only with a body; the DELETE passes none and so must not claim one.
  EXPECT_FALSE(requests[1].headers.contains("content-type"));
}

TEST(ClientCallTest, Refusals) {
  Server server([](const Request&) { return Response{.body = "{} x"}; });
  Client client = ClientFor(server);
  // Methods are matched exactly, so "post" is refused, and GET has to go through Client::Get. A
  // path may carry neither a query nor a fragment.
  for (auto [method, path] :
       {std::pair{"PUT", "/v1/x"}, std::pair{"GET", "/v1/x"}, std::pair{"post", "/v1/x"},
        std::pair{"POST", "/v2/x"}, std::pair{"POST", "/v1/x?a"}, std::pair{"DELETE", "/v1/x#f"}}) {
    auto s = client.Call(base::Context(), method, path, "", std::nullopt, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "invalid Control API request") << method << path;
  }
  // The body cap is inclusive too: exactly kRequestBodyCap bytes are sent, and one more is refused
  // locally. The content is not parsed, as spaces alone pass.
  EXPECT_TRUE(Post(client, "/v1/x", std::string(kRequestBodyCap, ' ')));
  EXPECT_EQ(Post(client, "/v1/x", std::string(kRequestBodyCap + 1, ' ')).error().Text(),
            "invalid Control API request body");
  // A 2xx answer is decoded strictly only when there is a destination.
  EXPECT_EQ(Post(client, "/v1/x", std::nullopt, true).error().Text(),
            "trailing Control API response data");
  // Counts the body at the cap and the decoded call. Everything else in this test was turned away
  // before sending.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(ClientRedirectTest, RefusedAndTargetNeverContacted) {
  Server target([](const Request&) { return Response{.body = "{}"}; });
  for (int status : {301, 302, 303, 307, 308}) {
    // A fresh origin for each status, while the target is shared by all rounds so that its count
    // covers every status with both Get and Call.
    Server origin([&](const Request&) {
      return Response{.status = status, .headers = {{"Location", target.Url() + "/v1/y"}}};
    });
    Client client = ClientFor(origin);
    for (bool call : {false, true}) {
      auto s = call ? Post(client, "/v1/x") : Get(client, "/v1/x");
      ASSERT_FALSE(s) << status;
      EXPECT_TRUE(s.error().Is(kErrRedirect)) << s.error().Text();
      EXPECT_NE(s.error().Text().find("Control API redirects are not allowed"), std::string::npos);
    }
  }
  // Connections are counted, not requests, so even a connection opened and dropped without a
  // request would show.
  EXPECT_EQ(target.Connections(), 0);
}

TEST(ClientDeadlineTest, CallerContextEndsRequest) {
  Server server(
      [](const Request&) { return Response{.body = "{}", .delay = std::chrono::seconds(30)}; });
  Client client = ClientFor(server);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  Named into;
  const auto start = std::chrono::steady_clock::now();
  auto s = client.Get(ctx, "/v1/x", {}, "", into.MakeDecoder());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kErrDeadlineExceeded)) << s.error().Text();
  // The answer is held back for 30 seconds, and 5 seconds is also below the client's own limit of
  // about 8, so only the caller's 300 ms can have ended the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  auto [canceled, cancel_now] = base::WithCancel(base::Context());
  // Canceled before the call starts, so the error must name the cancellation and not a deadline.
  cancel_now();
  auto c = client.Call(canceled, "POST", "/v1/x", "", std::nullopt, nullptr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kErrCanceled)) << c.error().Text();
}

// Runs in a child process with network and mount namespaces of its own, where the only name
// server is a loopback socket that never answers.
void CheckHungLookupEndsAtDeadline() {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  const std::string conf = ::testing::TempDir() + "/resolv-" + std::to_string(::getpid());
  // The resolver would wait 30 seconds by itself, far beyond the 10 allowed below. A quick end can
  // therefore not come from the resolver giving up.
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    fail(std::string("private network: ") + std::strerror(errno));
  }
  std::remove(conf.c_str());
  // A new network namespace starts with its loopback interface down. This socket is made after
  // unshare because a socket belongs to the namespace in which it was created.
  const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  if (ctl < 0 || ::ioctl(ctl, SIOCSIFFLAGS, &lo) != 0) fail("loopback up");
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(53)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but not read. With nothing on the port the kernel would report it unreachable and the
  // lookup would fail at once; a bound socket takes the query in silence.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind :53");

  auto client = Client::NewWithCAPEM("https://control.tovik.test", "");
  if (!client) fail(client.error().Text());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  Named into;
  auto s = client->Get(ctx, "/v1/x", {}, "", into.MakeDecoder());
  const auto took = std::chrono::steady_clock::now() - start;
  // Success is a failure here too: nothing can answer the lookup, and the error must be the
  // deadline, not a failed name.
  if (s || !s.error().Is(base::kErrDeadlineExceeded)) fail("not the caller's deadline");
  if (took > std::chrono::seconds(10)) fail("the request outlived its deadline");
  std::_Exit(0);
}

TEST(ClientDeadlineTest, HungNameLookupEndsAtDeadline) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
  // The child binds its own configuration over this file, which must exist to serve as the mount
  // target.
  if (::access("/etc/resolv.conf", F_OK) != 0) GTEST_SKIP() << "no resolver configuration";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckHungLookupEndsAtDeadline(), ::testing::ExitedWithCode(0), "");
}

TEST(ClientDeadlineTest, SlowServerCutOffAfterEightSeconds) {
  Server server(
      [](const Request&) { return Response{.body = "{}", .delay = std::chrono::seconds(30)}; });
  Client client = ClientFor(server);
  const auto start = std::chrono::steady_clock::now();
  // No deadline comes from the caller, so the client's own limit has to end the request. The lower
  // bound allows 100 ms below 8 seconds, and the upper one stays well under the server's 30-second
  // delay.
  auto s = Get(client, "/v1/x");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kErrDeadlineExceeded)) << s.error().Text();
  EXPECT_GE(took, std::chrono::milliseconds(7900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace tovik::controlclient
