#include "gateway/GatewayURLPolicy.hpp"

#include <gtest/gtest.h>

namespace roridud {
namespace {

TEST(GatewayURLPolicyTest, WebSocketURLs) {
  struct Case {
    const char* base;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https://gw.example.com", "wss://gw.example.com/v1/stream"},
      {"https://gw.example.com/", "wss://gw.example.com/v1/stream"},
      {"https://gw.example.com/api", "wss://gw.example.com/api/v1/stream"},
      {"https://gw.example.com/api/", "wss://gw.example.com/api/v1/stream"},
      {"https://gw.example.com/api//", "wss://gw.example.com/api//v1/stream"},
      {"HTTPS://gw.example.com:8443/a", "wss://gw.example.com:8443/a/v1/stream"},
      {"https://gw.example.com/?x=1", "wss://gw.example.com/v1/stream?x=1"},
      {"http://localhost:8080", "ws://localhost:8080/v1/stream"},
      {"http://LocalHost:8080/", "ws://LocalHost:8080/v1/stream"},
      {"http://127.0.0.1:9000", "ws://127.0.0.1:9000/v1/stream"},
      {"http://[::1]:9000", "ws://[::1]:9000/v1/stream"},
      {"http://127.0.0.2:9000", std::nullopt},
      {"http://192.168.1.10", std::nullopt},
      {"http://gw.example.com", std::nullopt},
      {"ftp://gw.example.com", std::nullopt},
      {"ws://localhost", std::nullopt},
      {"wss://gw.example.com", std::nullopt},
      {"gw.example.com", std::nullopt},
      {"", std::nullopt},
      {"https://exa mple.com", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GatewayURLPolicy::webSocketURL(c.base), c.expected) << c.base;
  }
}

TEST(GatewayURLPolicyTest, LoopbackAndHTTPPermission) {
  EXPECT_FALSE(GatewayURLPolicy::isLoopback(std::nullopt));
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "::1", "[::1]"}) {
    EXPECT_TRUE(GatewayURLPolicy::isLoopback(std::string_view(host))) << host;
  }
  for (const char* host : {"127.0.0.2", "localhost.", "0.0.0.0", "", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(GatewayURLPolicy::isLoopback(std::string_view(host))) << host;
  }
  EXPECT_TRUE(GatewayURLPolicy::permitsHTTP("https://anything.example"));
  EXPECT_TRUE(GatewayURLPolicy::permitsHTTP("Http://127.0.0.1/x"));
  EXPECT_FALSE(GatewayURLPolicy::permitsHTTP("http://10.0.0.1"));
  EXPECT_FALSE(GatewayURLPolicy::permitsHTTP("//localhost/x"));
  EXPECT_FALSE(GatewayURLPolicy::permitsHTTP("file:///etc/passwd"));
}

// Addresses that a URL reader could take for loopback while the text names another host, or drops the port.
TEST(GatewayURLPolicyTest, LoopbackLookAlikesAreRefused) {
  for (const char* url : {"http://127.0.0.1.nip.io:18999", "http://127.0.0.1.nip.io", "http://localhost.evil.com",
                          "http://localhost.", "http://localhost..:80", "http://127.0.0.1%2e/x", "http://[::1].x/",
                          "http://127.0.0.1:x/", "http://127.0.0.1:80@evil.example", "http://127.1:9",
                          "http://0x7f000001:9", "http://127.000.000.001:9", "http://evil.example#@127.0.0.1"}) {
    EXPECT_FALSE(GatewayURLPolicy::permitsHTTP(url)) << url;
    EXPECT_EQ(GatewayURLPolicy::webSocketURL(url), std::nullopt) << url;
  }
  // The genuine one keeps its port. A name that starts like an address cannot be read unambiguously by the URL
  // library even over TLS, so it is refused rather than sent to the wrong host.
  EXPECT_EQ(GatewayURLPolicy::webSocketURL("http://127.0.0.1:18999"), "ws://127.0.0.1:18999/v1/stream");
  EXPECT_EQ(GatewayURLPolicy::webSocketURL("https://127.0.0.1.nip.io:18999/a"), std::nullopt);
  EXPECT_FALSE(GatewayURLPolicy::permitsHTTP("https://10.1.2.3.example.com/"));
}

}  // namespace
}  // namespace roridud
