// The connection layer: ZLibCompression, the filter handshake, frames and the
// order in which each direction applies the filters.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "protocol/tcp/filters.hpp"
#include "protocol/tcp/wire_json.hpp"
#include "support/hex.hpp"

using namespace quenmar::tcp;
using quenmar::test::from_hex;
using quenmar::test::to_hex;
using namespace std::string_literals;

namespace {

constexpr const char* kServerKey = "0123456789abcdef";
constexpr const char* kClientKey = "ABCDEFGHIJKLMNOP";

// The client's side of the chain, as a stock client builds it: the server's
// filters in reverse order, its own key.
FilterChain client_chain(std::vector<FilterKind> server_order, const char* client_key,
                         const char* server_key, long threshold = 1024) {
  FilterChain chain;
  for (auto it = server_order.rbegin(); it != server_order.rend(); ++it) {
    FilterChain::Filter f{*it};
    f.own = pc1_key(std::string_view(client_key));
    f.peer = pc1_key(std::string_view(server_key));
    f.compress_more_than = threshold;
    chain.filters.push_back(f);
  }
  return chain;
}

std::string client_hello(const char* key = kClientKey, long threshold = 1024) {
  return std::string(5, '\x05') +
         frame(filter_json({FilterKind::zlib, FilterKind::pc1}, key, threshold));
}

}  // namespace

TEST(TcpZlib, CompressesOnlyStrictlyMoreThanTheThreshold) {
  const struct {
    std::size_t size;
    long threshold;
    char flag;
  } rows[] = {{0, 1024, 2},    {1, 1024, 2},    {1023, 1024, 2}, {1024, 1024, 2},
              {1025, 1024, 1}, {5000, 1024, 1}, {10, -1, 1},     {2000, 4096, 2}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.size) + " bytes, threshold " + std::to_string(r.threshold));
    std::string data(r.size, 'x');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 7);
    const std::string encoded = zlib_filter_encode(data, r.threshold);
    ASSERT_FALSE(encoded.empty());
    EXPECT_EQ(encoded[0], r.flag);
    if (r.flag == 1)
      EXPECT_EQ(to_hex(encoded.substr(1, 2)), "7801");  // level "fastest"
    else
      EXPECT_EQ(encoded.substr(1), data);
    EXPECT_EQ(zlib_filter_decode(encoded, 1 << 20), data);
  }
  // Receiving: any first byte but 01 is dropped; an empty body stays empty.
  EXPECT_EQ(zlib_filter_decode("\x07"
                               "abc",
                               100),
            "abc");
  EXPECT_EQ(zlib_filter_decode("", 100), "");
}

TEST(TcpZlib, BombsAndBrokenStreamsAreRefused) {
  const std::string bomb = zlib_filter_encode(std::string(17 * 1024 * 1024, '\0'), 1024);
  EXPECT_LT(bomb.size(), 128u * 1024);
  EXPECT_THROW(zlib_filter_decode(bomb, 16 * 1024 * 1024), ProtocolError);
  const std::string good = zlib_filter_encode(std::string(4096, 'a'), 1024);
  EXPECT_EQ(zlib_filter_decode(good, 4096), std::string(4096, 'a'));  // exactly the limit
  EXPECT_THROW(zlib_filter_decode(good.substr(0, good.size() - 3), 1 << 20), ProtocolError);
  EXPECT_THROW(zlib_filter_decode("\x01garbage", 1 << 20), ProtocolError);
  EXPECT_THROW(zlib_filter_decode("\x01", 1 << 20), ProtocolError);
}

// A server's network threads end with it, and a client may compress on a
// thread of its own. Frames made and read on threads that end, several at
// once, leave nothing behind that outlives its thread's storage (under Wine
// the Windows tests run with the heap filling freed blocks, where that
// faulted as the threads ended).
TEST(TcpZlib, ThreadsThatMakeFramesMayEndAtAnyTime) {
  std::string text;
  for (int i = 0; i < 800; ++i) text += "linha " + std::to_string(i) + "\r\n";
  std::atomic<int> wrong{0};
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        const std::string frame = zlib_filter_encode(text, 1024);
        if (frame[0] != '\x01' || zlib_filter_decode(frame, 1 << 20) != text) ++wrong;
      });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TcpHandshake, ServerAnnouncesItsFiltersAndReadsTheExampleFrames) {
  ServerChannel server(kServerKey);
  std::string clear, reply;
  server.receive(std::string(5, '\x05'), clear, reply);
  const std::string expected_json =
      R"({"PC1":{"Key":"0123456789abcdef","CODE":")" +
      pc1_code(pc1_key(std::string_view(kServerKey))) +
      R"(","FilterUnit":"DbxSocketChannelNative"},"ZLibCompression":{"FilterUnit":"DbxCompressionFilter","CompressMoreThan":"1024"}})";
  EXPECT_EQ(to_hex(reply.substr(0, 5)), "0d000002a4");
  EXPECT_EQ(reply.substr(5), expected_json);
  EXPECT_EQ(reply.substr(5 + 41, 32), "9EEE0E51CEB62108FB89ECF7D18BB975");
  EXPECT_FALSE(server.established());

  reply.clear();
  server.receive(frame(filter_json({FilterKind::zlib, FilterKind::pc1}, kClientKey, 1024)), clear,
                 reply);
  EXPECT_TRUE(server.established());
  EXPECT_TRUE(reply.empty());
  // The connect example: flag 02 inside, encrypted with the client's key.
  server.receive(from_hex("0d00000023 8a618302d9803c64883e7dc1f41f74eb6279c0b1c9eb6581f80074074d"
                          "532500d084b7"),
                 clear, reply);
  EXPECT_EQ(clear, R"({"method":"connect","params":[{}]})");
  // Replies: PC1 with the server's key, then the flag in clear in front.
  EXPECT_EQ(to_hex(server.frame(R"({"result":[]})")), "0d0000000e02e546ce4a0c15bf3b58cb4d4323");
}

TEST(TcpHandshake, FramesAreAByteStream) {
  ServerChannel server(kServerKey);
  const FilterChain client =
      client_chain({FilterKind::pc1, FilterKind::zlib}, kClientKey, kServerKey);
  const std::string big(3000, 'z');
  const std::string input = client_hello() + frame(client.encode("{\"a\":1}")) +
                            frame(client.encode(big)) + frame(client.encode(""));
  std::string clear, reply;
  for (const char c : input) {  // one byte at a time
    server.receive(std::string_view(&c, 1), clear, reply);
  }
  EXPECT_EQ(clear, "{\"a\":1}" + big);
  EXPECT_FALSE(server.mid_frame());
  server.receive(std::string_view("\x0d\x00", 2), clear, reply);
  EXPECT_TRUE(server.mid_frame());
}

TEST(TcpHandshake, EachDirectionComposesInItsListOrder) {
  for (const auto& order : {std::vector{FilterKind::pc1, FilterKind::zlib},
                            std::vector{FilterKind::zlib, FilterKind::pc1}}) {
    const bool pc1_first = order[0] == FilterKind::pc1;
    SCOPED_TRACE(pc1_first ? "[PC1, ZLibCompression]" : "[ZLibCompression, PC1]");
    ServerChannel server(kServerKey, order);
    const FilterChain client = client_chain(order, kClientKey, kServerKey);
    std::string clear, reply;
    server.receive(client_hello(), clear, reply);
    ASSERT_TRUE(server.established());

    std::string text(5000, ' ');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i % 26);
    const Pc1Key server_key = pc1_key(std::string_view(kServerKey));
    const std::string body = server.frame(text).substr(5);
    if (pc1_first) {
      // Server -> client = ZLib(PC1(clear)): the flag travels in clear and the
      // zlib stream holds ciphertext.
      ASSERT_EQ(body[0], '\x01');
      EXPECT_EQ(pc1_decrypt(server_key, zlib_filter_decode(body, 1 << 20)), text);
    } else {
      // PC1(ZLib(clear)): the flag is encrypted too.
      EXPECT_EQ(zlib_filter_decode(pc1_decrypt(server_key, body), 1 << 20), text);
    }
    EXPECT_EQ(client.decode(body, 1 << 20), text);
    server.receive(frame(client.encode(text)), clear, reply);
    EXPECT_EQ(clear, text);
  }
}

TEST(TcpHandshake, ClientsThatDoNotHandshakeAsExpectedAreRefused) {
  const std::string code = pc1_code(pc1_key(std::string_view(kClientKey)));
  const std::string other_code = pc1_code(pc1_key(std::string_view("ZZZZZZZZZZZZZZZZ")));
  const auto hello = [](const std::string& json) { return std::string(5, '\x05') + frame(json); };
  const struct {
    const char* what;
    std::string input;
  } rows[] = {
      {"no filter query", "{\"method\":\"connect\"}"},
      {"an HTTP request", "GET / HTTP/1.1\r\n\r\n"},
      {"query cut short by garbage", "\x05\x05\x05X"},
      {"a public-key header", std::string(5, '\x05') + "\x07\x00\x00\x00\x02{}"s},
      {"PC1 CODE of another key", hello(R"({"PC1":{"Key":"ABCDEFGHIJKLMNOP","CODE":")" +
                                        other_code + R"("},"ZLibCompression":{}})")},
      {"no CODE", hello(R"({"PC1":{"Key":"ABCDEFGHIJKLMNOP"},"ZLibCompression":{}})")},
      {"unknown filter", hello(R"({"PC1":{"Key":"ABCDEFGHIJKLMNOP","CODE":")" + code +
                               R"("},"ZLibCompression":{},"RSA":{}})")},
      {"PC1 missing", hello(R"({"ZLibCompression":{"CompressMoreThan":"1024"}})")},
      {"ZLibCompression missing",
       hello(R"({"PC1":{"Key":"ABCDEFGHIJKLMNOP","CODE":")" + code + R"("}})")},
      {"no filters", hello("{}")},
      {"wrong FilterUnit", hello(R"({"PC1":{"Key":"ABCDEFGHIJKLMNOP","CODE":")" + code +
                                 R"(","FilterUnit":"Other"},"ZLibCompression":{}})")},
      {"bad CompressMoreThan", hello(R"({"PC1":{"Key":"ABCDEFGHIJKLMNOP","CODE":")" + code +
                                     R"("},"ZLibCompression":{"CompressMoreThan":"many"}})")},
      {"not JSON", hello("\x01\x02\x03")},
      {"handshake frame too large", std::string(5, '\x05') + "\x0d\x01\x00\x00\x00"s},
      {"not a frame after the handshake", client_hello() + "\x06\x00\x00\x00\x00"s},
      {"frame longer than 16 MiB", client_hello() + "\x0d\x01\x00\x00\x01"s},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ServerChannel server(kServerKey);
    std::string clear, reply;
    EXPECT_THROW(server.receive(r.input, clear, reply), ProtocolError);
  }
  // Member order and letter case of the parameters do not matter.
  ServerChannel server(kServerKey);
  std::string clear, reply;
  server.receive(hello(R"({"ZLibCompression":{"compressmorethan":"10"},"PC1":{"CODE":")" + code +
                       R"(","key":"ABCDEFGHIJKLMNOP"}})"),
                 clear, reply);
  EXPECT_TRUE(server.established());
  // The client's threshold replaces ours: 11 bytes are compressed now.
  EXPECT_EQ(server.frame("12345678901").at(5), '\x01');
}

TEST(TcpHandshake, ClientChannelSpeaksAsTheStockClient) {
  for (const auto& order : {std::vector{FilterKind::pc1, FilterKind::zlib},
                            std::vector{FilterKind::zlib, FilterKind::pc1}}) {
    const bool pc1_first = order[0] == FilterKind::pc1;
    SCOPED_TRACE(pc1_first ? "[PC1, ZLibCompression]" : "[ZLibCompression, PC1]");
    ServerChannel server(kServerKey, order);
    ClientChannel client(kClientKey);
    std::string server_clear, client_clear, to_client, to_server;
    server.receive(ClientChannel::query(), server_clear, to_client);
    // The server's JSON a byte at a time: the client answers once, when it is whole.
    for (const char c : to_client) {
      EXPECT_FALSE(client.established());
      client.receive(std::string_view(&c, 1), client_clear, to_server);
    }
    ASSERT_TRUE(client.established());
    const std::vector<FilterKind> reversed(order.rbegin(), order.rend());
    EXPECT_EQ(to_server, frame(filter_json(reversed, kClientKey, 1024)));
    server.receive(to_server, server_clear, to_client);
    ASSERT_TRUE(server.established());
    if (pc1_first) {
      // The connect example and a reply, byte for byte.
      EXPECT_EQ(to_hex(client.frames(R"({"method":"connect","params":[{}]})", 32768)),
                "0d000000238a618302d9803c64883e7dc1f41f74eb6279c0b1c9eb6581f80074074d532500d08"
                "4b7");
      client.receive(from_hex("0d0000000e02e546ce4a0c15bf3b58cb4d4323"), client_clear, to_server);
      EXPECT_EQ(client_clear, R"({"result":[]})");
      client_clear.clear();
    }
    // Both ways around the compression threshold, in pieces of the buffer size.
    std::string text(5000, ' ');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    for (const std::size_t size : {std::size_t{1024}, std::size_t{1025}, text.size()}) {
      server.receive(client.frames(text.substr(0, size), 2048), server_clear, to_client);
      EXPECT_EQ(server_clear, text.substr(0, size));
      client.receive(server.frame(text.substr(0, size)), client_clear, to_server);
      EXPECT_EQ(client_clear, text.substr(0, size));
      server_clear.clear();
      client_clear.clear();
    }
  }
  // A server whose CODE does not decrypt with its key is refused.
  ClientChannel client(kClientKey);
  std::string clear, reply;
  const std::string other_code = pc1_code(pc1_key(std::string_view("ZZZZZZZZZZZZZZZZ")));
  EXPECT_THROW(client.receive(frame(R"({"PC1":{"Key":"0123456789abcdef","CODE":")" + other_code +
                                    R"("},"ZLibCompression":{}})"),
                              clear, reply),
               ProtocolError);
}
