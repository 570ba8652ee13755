// The message layer without sockets: the worked session split at every byte
// offset, glued messages, more_blob, command handles, errors and the
// authentication rules.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>

#include "protocol/tcp/row.hpp"
#include "protocol/tcp/session.hpp"
#include "support/hex.hpp"
#include "support/settings_support.hpp"

using namespace quenmar;
using namespace quenmar::tcp;
using quenmar::test::from_hex;
using namespace std::string_literals;

namespace {

constexpr const char* kServerKey = "0123456789abcdef";
constexpr const char* kClientKey = "ABCDEFGHIJKLMNOP";
constexpr const char* kSuccess = "Realizada com sucesso.";

struct Message {
  std::string clear, framed;
};

// The worked session's messages by label (M1, R1, ...), from the hex dumps.
std::map<std::string, Message> worked_session() {
  // A heading such as "### M1 ..." sets the label, the text between column 4 and the next blank.
  // The lines below it belong to that label until the next heading.
  std::ifstream in(QUENMAR_FIXTURES_DIR "/tcp/worked_session.txt");
  std::map<std::string, Message> out;
  std::string line, label;
  while (std::getline(in, line)) {
    if (line.rfind("### ", 0) == 0) {
      label = line.substr(4, line.find(' ', 4) - 4);
    } else if (line.rfind("framed: ", 0) == 0) {
      // This must be tested before the dump lines, and it fills a field of its own, so the framed
      // bytes do not mix with the clear ones.
      out[label].framed = from_hex(line.substr(8));
    } else if (line.size() > 6 && line[4] == ' ' && line[5] == ' ' && !label.empty()) {
      // A dump line has a four-character offset, two blanks, then 48 columns of hex: 16 bytes at
      // three columns each. Whatever stands to the right of them is cut off, and successive lines
      // add up to one message.
      out[label].clear += from_hex(line.substr(6, 48));
    }
  }
  return out;
}

// The file is read once, at the first use, and shared by all tests; it is const because a change
// would leak from one test into the next.
const std::map<std::string, Message>& session_fixture() {
  static const auto fixture = worked_session();
  return fixture;
}

// at() throws for a label the fixture does not have, so a missing message fails the test instead
// of comparing as an empty string.
std::string clear_of(const std::string& label) {
  return session_fixture().at(label).clear;
}

// A client speaking to a ServerConnection with the stock client's filters,
// completing every call at once with a fixed status.
class Harness {
 public:
  // Builds the client's filter chain, then completes the handshake, so a test can send messages at
  // once. The order, zlib before PC1, must be the same in the chain and in the JSON sent below,
  // since the server decodes by what the JSON announces.
  explicit Harness(std::string usuario = "USER", std::string senha = "PASS") {
    for (const auto kind : {FilterKind::zlib, FilterKind::pc1}) {
      FilterChain::Filter f{kind};
      f.own = pc1_key(std::string_view(kClientKey));
      f.peer = pc1_key(std::string_view(kServerKey));
      client_.filters.push_back(f);
    }
    // The credentials are captured by value because the check runs when a connect message arrives,
    // long after the constructor's parameters are gone.
    connection_ = std::make_unique<ServerConnection>(
        [usuario, senha](std::string_view user, std::string_view password) {
          return user == usuario && password == senha;
        },
        kServerKey);
    run(std::string(5, '\x05') +
        frame(filter_json({FilterKind::zlib, FilterKind::pc1}, kClientKey, 1024)));
    // The server's JSON arrives unencrypted, but take() decodes it like any other frame, so the
    // text collected here is noise and must not stay in front of the first real reply.
    replies_.clear();  // the server's filter JSON
  }

  // Sends each clear piece as one frame.
  void send(const std::vector<std::string>& pieces) {
    std::string raw;
    // Each piece stays a frame of its own, but all of them reach the connection in a single
    // receive; an empty piece still makes a frame.
    for (const auto& p : pieces) raw += frame(client_.encode(p));
    run(raw);
  }
  // Naming the vector type selects the overload above; a bare braced string could select this one
  // again and recurse.
  void send(const std::string& message) { send(std::vector<std::string>{message}); }

  void run(const std::string& raw) { take(connection_->receive(raw)); }

  // Every reply so far, in order, as clear text; clears them.
  std::string replies() { return std::exchange(replies_, {}); }

  // Calls in the order the connection handed them out. Nothing clears the list, so its size counts
  // over all sends of one harness.
  std::vector<MethodCall> calls;
  std::string status = kSuccess;
  // The last wish to close that was seen; stay means that none has come.
  SessionOutput::After after = SessionOutput::After::stay;

 private:
  // Works through one step and all that follow from it: decodes the replies, notes a wish to
  // close, and answers a call with `status`. Completing a call can release further replies and the
  // next call, so the loop runs until a step brings none.
  void take(ServerConnection::Step step) {
    for (;;) {
      std::size_t pos = 0;
      FrameReader frames(1 << 24);
      while (auto body = frames.next(step.out, pos)) {
        raw_frames_ += 1;
        replies_ += client_.decode(*body, 1 << 24);
      }
      // Only a wish to close is stored, so a later step that says stay does not erase it.
      if (step.after != SessionOutput::After::stay) after = step.after;
      if (!step.call) return;
      // The call is moved out before complete() because the assignment to `step` below overwrites
      // it.
      calls.push_back(std::move(*step.call));
      step = connection_->complete(status);
    }
  }

  FilterChain client_;
  std::unique_ptr<ServerConnection> connection_;
  std::string replies_;
  int raw_frames_ = 0;
};

std::string row_string(std::string_view text) {
  RowWriter w;
  w.string(text);
  return w.bytes();
}

// The row goes in as raw bytes behind its byte count, not as a JSON string, so it may hold quotes,
// brackets and zero bytes. The count has to be row.size() exactly, since it alone tells where the
// row ends.
std::string execute(int handle, const std::string& row) {
  return R"({"method":"execute","params":[{"handle":[)" + std::to_string(handle) +
         R"(]},{"data":[)" + std::to_string(row.size()) + "," + row + "]}]}";
}

// The handle -1 asks for a new command; the reply carries the slot it was given.
std::string prepare(const std::string& method) {
  return R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod",")" + method + "\"]}";
}

// The credentials are pasted in unescaped, so they must not contain a quote or a backslash.
std::string connect(const std::string& user, const std::string& password) {
  return R"({"method":"connect","params":[{"DSAuthenticationUser":")" + user +
         R"(","DSAuthenticationPassword":")" + password + "\"}]}";
}

}  // namespace

TEST(TcpSession, WorkedSessionSplitAtEveryOffsetAcrossTwoFrames) {
  const char* const requests[] = {"M1", "M2", "M3", "M4", "M5", "M6", "M7", "M8", "M9", "M10"};
  std::string stream;
  for (const char* m : requests) stream += clear_of(m);
  std::string expected;
  // Only six of the ten requests are answered; M3, M8, M9 and M10 have no reply of their own.
  for (const char* r : {"R1", "R2", "R4", "R5", "R6", "R7"}) expected += clear_of(r);

  // Both ends are included: a cut at 0 or at the full size sends one empty frame beside the whole
  // stream.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Harness h;
    h.send({stream.substr(0, cut), stream.substr(cut)});
    ASSERT_EQ(h.replies(), expected);
    ASSERT_EQ(h.calls.size(), 2u);
    EXPECT_EQ(h.after, SessionOutput::After::close);
    // The fields of the calls are compared for the uncut stream only; the other cuts are held to
    // the replies, the number of calls and the close. The text stays "QQ%3D%3D" because this layer
    // does not undo percent escapes.
    if (cut == 0) {
      EXPECT_EQ(h.calls[0].method, RemoteMethod::print_texto);
      EXPECT_EQ(h.calls[0].Usuario, "USER");
      EXPECT_EQ(h.calls[0].senha, "PASS");
      EXPECT_EQ(h.calls[0].text, "QQ%3D%3D");
      EXPECT_EQ(h.calls[1].method, RemoteMethod::updateprint_json);
      EXPECT_EQ(h.calls[1].json, boost::json::parse(R"({"texto":"QQ=="})"));
    }
  }
}

TEST(TcpSession, GluedAndOneByteFramesGiveTheSameReplies) {
  std::string expected;
  for (const char* r : {"R1", "R2", "R4", "R5"}) expected += clear_of(r);
  // Older stock clients: reader_close unflushed, sent with the prepare.
  Harness glued;
  glued.send({clear_of("M1"), clear_of("M2"), clear_of("M3") + clear_of("M4"), clear_of("M5")});
  EXPECT_EQ(glued.replies(), expected);
  // Every message in one frame.
  Harness one;
  one.send(clear_of("M1") + clear_of("M2") + clear_of("M3") + clear_of("M4") + clear_of("M5"));
  EXPECT_EQ(one.replies(), expected);
  // One byte per frame.
  Harness bytes;
  std::vector<std::string> pieces;
  // M3 is left out, and the expected replies are still the same, because it gets no reply.
  for (const char c : clear_of("M1") + clear_of("M2") + clear_of("M4") + clear_of("M5"))
    pieces.emplace_back(1, c);
  bytes.send(pieces);
  EXPECT_EQ(bytes.replies(), expected);
}

TEST(TcpSession, RepliesKeepRequestOrderWhileACallRuns) {
  // The Session is used directly here because the harness completes every call at once, and this
  // test needs a call that is still running.
  Session session([](std::string_view user, std::string_view password) {
    return user == "USER" && password == "PASS";
  });
  EXPECT_EQ(session.receive(clear_of("M1")).messages.at(0), clear_of("R1"));
  session.receive(clear_of("M2") + clear_of("M4"));
  // The execute and a vendor_property behind it in the same piece.
  auto out = session.receive(clear_of("M5") + R"({"method":"vendor_property","params":["x"]})");
  EXPECT_TRUE(out.call);
  EXPECT_TRUE(out.messages.empty());
  EXPECT_TRUE(session.busy());
  // This request arrives in a later piece while the call is running; it must wait as well, behind
  // the vendor_property already held back.
  EXPECT_TRUE(session.receive(R"({"method":"txbegin","params":[0]})").messages.empty());
  out = session.complete(kSuccess);
  // complete() releases everything held back in the order it was asked for: the execute's reply,
  // then vendor_property's, then txbegin's.
  ASSERT_EQ(out.messages.size(), 3u);
  EXPECT_EQ(out.messages[0], clear_of("R5"));
  EXPECT_EQ(out.messages[1], R"({"result":[""]})");
  EXPECT_EQ(out.messages[2], R"({"result":[0]})");
  EXPECT_FALSE(session.busy());
}

TEST(TcpSession, LongValueComesThroughMoreBlob) {
  // The example of a 40 000-byte value with the stock client's defaults.
  std::string value(40000, ' ');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
  std::string row = row_string("USER") + row_string("PASS");
  // 50 is followed by a two-byte length, high byte first: 77F3 is 30707, the bytes present in this
  // row and not the full 40000.
  row += "\x50\x77\xF3";
  row += value.substr(0, 30707);
  row += '\xC0';
  // The sum is 5 bytes each for USER and PASS with their length byte, 3 for the long header, 30707
  // of text and 1 for the closing null: 30721.
  ASSERT_EQ(row.size(), 30721u);
  Harness h;
  h.send({clear_of("M1"), prepare("TServerMethods1.print_texto")});
  h.replies();
  // Handle 0 is right because M2 was not sent, so the prepare found the lowest slot free.
  h.send(execute(0, row));
  EXPECT_EQ(h.replies(), R"({"more_blob":[-1,1,0,2,0]})");
  EXPECT_TRUE(h.calls.empty());
  // The rest in two pieces: a count with blanks behind, positive = more to come.
  const std::string rest = value.substr(30707);
  h.send("{\"data\":[5000     ," + rest.substr(0, 5000) + "]}");
  EXPECT_EQ(h.replies(), R"({"more_blob":[-1,1,0,2,0]})");
  // 40000 - 30707 leaves 9293 bytes, sent as 5000 and 4293. The negative count marks the last
  // piece, and only then is the call made.
  h.send("{\"data\":[-4293    ," + rest.substr(5000) + "]}");
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.calls[0].text, value);
  EXPECT_EQ(h.calls[0].Usuario, "USER");
  EXPECT_EQ(h.replies(), clear_of("R5"));

  // Two long values in one row: asked for one after the other, a new blob each.
  Harness two;
  two.send({clear_of("M1"), prepare("TServerMethods1.print_texto")});
  two.replies();
  // The s suffix keeps the zero bytes inside the string, and "abc" stands in a literal of its own
  // because its letters would otherwise be read as part of the escape \x03.
  const std::string two_rows = "\x50\x00\x02us"s + row_string("PASS") +
                               "\x50\x00\x03"
                               "abc"
                               "\xC0"s;
  two.send(execute(0, two_rows));
  // The fourth number is the position of the value in the row, 0 for the user and 2 for the text;
  // the second goes from 1 to 2 with the next blob.
  EXPECT_EQ(two.replies(), R"({"more_blob":[-1,1,0,0,0]})");
  two.send("{\"data\":[-2,ER]}");
  EXPECT_EQ(two.replies(), R"({"more_blob":[-1,2,0,2,0]})");
  // A count of 0 ends the value without adding to it, so "abc" stays as the row had it.
  two.send("{\"data\":[0,]}");
  ASSERT_EQ(two.calls.size(), 1u);
  EXPECT_EQ(two.calls[0].Usuario, "usER");
  EXPECT_EQ(two.calls[0].text, "abc");
}

TEST(TcpSession, CommandHandlesTakeTheLowestFreeSlot) {
  Harness h;
  h.send({clear_of("M1"), clear_of("M2"), clear_of("M3")});
  h.replies();
  const auto handle_of = [&](const std::string& method) {
    h.send(prepare(method));
    const auto reply = h.replies();
    const auto at = reply.find("\"handle\":[");
    // The text searched for is 10 characters long, so the number starts at at + 10, and stoi stops
    // at the first character that is no digit.
    return std::stoi(reply.substr(at + 10));
  };
  EXPECT_EQ(handle_of("TServerMethods1.print_texto"), 1);
  EXPECT_EQ(handle_of("tservermethods1.UPDATEPRINT_JSON"), 2);  // names in any case
  h.send(R"({"method":"command_close","params":[1]})");
  EXPECT_EQ(h.replies(), "");
  EXPECT_EQ(handle_of("TServerMethods1.updateprint_json"), 1);
  // Slots 0, 1 and 2 are taken at this point: 0 by M2, 1 by the command that reused the closed
  // slot, and 2 by the second prepare.
  EXPECT_EQ(handle_of("TServerMethods1.print_texto"), 3);
  // The GetDatabase command keeps slot 0 until closed.
  h.send(R"({"method":"command_close","params":[0]})");
  EXPECT_EQ(handle_of("TServerMethods1.print_texto"), 0);
}

TEST(TcpSession, ErrorRepliesLeaveTheConnectionUsable) {
  // The expected text opens two objects and closes only the inner one, because that is how an
  // error reply looks on the wire.
  const auto error = [](int code, const std::string& text) {
    return R"({"error":{"name":"TDBXError","code":)" + std::to_string(code) +
           R"(,"message":"Remote error: )" + text + "\"}";
  };
  const struct {
    std::string request, reply;
  } rows[] = {
      {prepare("TServerMethods1.nao_existe"),
       error(105, "TServerMethods1.nao_existe method not found in the server method list")},
      {R"({"method":"prepare","params":[-1,false,"Dbx.SQL","select"]})",
       error(30, "Dbx.SQL is an unrecognized command type")},
      {execute(7, "\xC0"), error(29, "Invalid command handle:  7")},
      {R"({"method":"prepare","params":[9,false,"DataSnap.ServerMethod","TServerMethods1.print_texto"]})",
       error(29, "Invalid command handle:  9")},
      {R"({"method":"vendor_property","params":["ProductVersion"]})", R"({"result":[""]})"},
      {R"({"method":"txend","params":[true,0]})", R"({"result":[]})"},
      {R"({"method":"next_result","params":[1]})", R"({"result":[false,0,false,-1]})"},
      {R"({"method":"sem_nome","params":[]})", ""},  // unknown: no reply
      {R"({"metadata":[2,{}]})", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    Harness h;
    h.send({clear_of("M1"), clear_of("M2"), clear_of("M3"), r.request});
    h.replies();  // R1, R2 and the request's reply below
    // The request is sent again behind a second M1. R1 in front shows that the connection answers,
    // so the rows with an empty reply cannot be mistaken for a connection that has stalled.
    h.send({clear_of("M1"), r.request});
    EXPECT_EQ(h.replies(), clear_of("R1") + r.reply);
    // The next call on the same connection works.
    h.send(clear_of("M4"));
    const auto r4 = h.replies();
    // Only the start of the parameter list is looked for, not the whole of R4.
    EXPECT_NE(r4.find("\"parameters\":[4,"), std::string::npos) << r4;
    EXPECT_EQ(h.after, SessionOutput::After::stay);
  }
}

TEST(TcpSession, MalformedRowsAndJsonAreErrorReplies) {
  Harness h;
  h.send({clear_of("M1"), prepare("TServerMethods1.updateprint_json")});
  h.replies();
  RowWriter bad_json;
  bad_json.string("USER");
  bad_json.string("PASS");
  bad_json.json("{\"texto\":");
  bad_json.null();
  h.send(execute(0, bad_json.bytes()));
  // rfind with position 0 tests for a prefix; the rest of the message, after "Remote error: ", is
  // left open.
  EXPECT_EQ(
      h.replies().rfind(R"({"error":{"name":"Exception","code":5,"message":"Remote error: )", 0),
      0u);
  // 24 announces a string of four characters, and only two follow.
  h.send(execute(0, "\x24US"));  // cut short
  EXPECT_EQ(h.replies().rfind(R"({"error":{"name":"Exception","code":5,)", 0), 0u);
  EXPECT_TRUE(h.calls.empty());
  // A Value sent as a string is read as JSON text; a null one is passed as null.
  RowWriter as_string;
  as_string.string("USER");
  as_string.string("PASS");
  as_string.string(R"({"texto":"QQ=="})");
  // This row ends after its third value, without the null that closes the others, and still makes
  // a call.
  h.send(execute(0, as_string.bytes()));
  h.send(execute(0, row_string("USER") + row_string("PASS") + "\xC0\xC0"));
  ASSERT_EQ(h.calls.size(), 2u);
  EXPECT_EQ(h.calls[0].json, boost::json::parse(R"({"texto":"QQ=="})"));
  EXPECT_TRUE(h.calls[1].json.is_null());
}

TEST(TcpSession, ConnectChecksTheCredentialsExactly) {
  // Member names match in any case, while the values must match to the letter. In the last row
  // DSAuthenticationUser comes twice and the first one, USER, counts; the members not needed for
  // the check are passed over whatever their type.
  const struct {
    std::string request;
    bool accepted;
  } rows[] = {
      {connect("USER", "PASS"), true},
      {connect("user", "PASS"), false},
      {connect("USER", "pass"), false},
      {connect("USER", "PASS "), false},
      {connect("USERX", "PASS"), false},
      {connect("", ""), false},
      {R"({"method":"connect","params":[{}]})", false},
      {R"({"method":"connect","params":[{"dsauthenticationuser":"USER","DSAUTHENTICATIONPASSWORD":"PASS"}]})",
       true},
      {R"({"method":"connect","params":[{"DSAuthenticationUser":"USER","DSAuthenticationUser":"X","DSAuthenticationPassword":"PASS","BufferKBSize":32,"Flag":true,"Obj":{"a":[1]}}]})",
       true},
  };
  const std::string e1 = clear_of("E1");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    Harness h;
    h.send(r.request);
    EXPECT_EQ(h.replies(), r.accepted ? clear_of("R1") : e1);
    EXPECT_EQ(h.after,
              r.accepted ? SessionOutput::After::stay : SessionOutput::After::close_after_grace);
  }
  // Non-ASCII credentials: Latin-1 bytes and \u escapes both mean characters.
  Harness accented("JOSÉ", "SENHA€");
  accented.send(std::string(R"({"method":"connect","params":[{"DSAuthenticationUser":"JOS)") +
                "\xC9" + R"(","DSAuthenticationPassword":"SENHA\u20AC"}]})");
  EXPECT_EQ(accented.replies(), clear_of("R1"));
}

TEST(TcpSession, NothingButConnectIsServedBeforeASuccessfulConnect) {
  for (const bool refused_first : {false, true}) {
    for (const char* next : {"M4", "M1"}) {
      // M1 as the very first message is the ordinary connect that succeeds, so it has no place
      // here.
      if (!refused_first && next == std::string("M1")) continue;
      SCOPED_TRACE(std::string(refused_first ? "refused, then " : "") + next);
      Harness h;
      if (refused_first) {
        h.send(connect("USER", "WRONG"));
        EXPECT_EQ(h.replies(), clear_of("E1"));
      }
      // After a refusal not even the right credentials get another try.
      h.send(clear_of(next));
      EXPECT_EQ(h.replies(), "");
      EXPECT_EQ(h.after, SessionOutput::After::close);
      EXPECT_TRUE(h.calls.empty());
    }
  }
}

TEST(TcpSession, GarbageBetweenMessagesBreaksTheProtocol) {
  // Unlike a bad row, which gets an error reply, these end in an exception. The fourth is
  // well-formed JSON and is refused for its member name; the last is 100 arrays opened and not
  // closed.
  for (const std::string& bad :
       {std::string("x{}"), std::string("]"), std::string("{\"method\":tru}"),
        std::string("{\"other\":1}"), std::string(100, '[')}) {
    SCOPED_TRACE(bad);
    Harness h;
    EXPECT_THROW(h.send({clear_of("M1"), bad}), ProtocolError);
  }
}

TEST(TcpSession, TokenizerReadsRawBlocksAndLatin1Strings) {
  Tokenizer t(1 << 20);
  // The count -5 takes the next five bytes as they are, so the quote and brackets in "{}]x mean
  // nothing to the tokenizer. Behind the block come a string with escapes and a raw Latin-1 byte,
  // then a number, a null and a lone 7.
  const std::string text =
      std::string(R"({"data":[-5    ,"{}]x]} "a\u00e7\/)") + "\xE7" + R"(\q" -12.5e3 null 7)";
  std::vector<Token> tokens;
  std::size_t pos = 0;
  while (auto tok = t.next(text, pos)) tokens.push_back(std::move(*tok));
  // Punctuation counts as tokens too, colon and comma included, which puts the count at index 4
  // and the raw block at 6. The final 7 is not among the twelve.
  ASSERT_EQ(tokens.size(), 12u);
  EXPECT_EQ(tokens[4].bytes, "-5");
  EXPECT_EQ(tokens[6].kind, TokenKind::raw);
  EXPECT_EQ(tokens[6].bytes, "\"{}]x");
  EXPECT_EQ(tokens[9].text, u"a\u00e7/\u00e7q");
  EXPECT_EQ(tokens[10].kind, TokenKind::number);
  EXPECT_EQ(tokens[10].bytes, "-12.5e3");
  EXPECT_EQ(tokens[11].kind, TokenKind::literal_null);
  EXPECT_FALSE(t.idle());  // "7" may go on in the next piece
}

TEST(TcpSession, ClientReadsAnErrorReplyUpToItsInnerObject) {
  // The refusal closes one object of two; the next reply follows at once.
  const std::string stream = clear_of("E1") + clear_of("R1");
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // On the client side an error message is complete when its inner object closes. Waiting for
    // the outer brace would swallow R1 into the same message.
    MessageReader client(1 << 20, MessageReader::Side::client);
    std::vector<std::vector<Token>> messages;
    for (const auto& piece : {stream.substr(0, cut), stream.substr(cut)}) {
      client.append(piece);
      while (auto m = client.next()) messages.push_back(std::move(*m));
    }
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].front().kind, TokenKind::begin_object);
    EXPECT_EQ(messages[0][1].text, u"error");
    EXPECT_EQ(messages[0].back().kind, TokenKind::end_object);
    EXPECT_EQ(messages[1][1].text, u"result");
    // Nothing may remain after the second message; a leftover byte would be taken for the start of
    // the next reply.
    EXPECT_EQ(client.buffered(), 0u);
  }
  // Read as a request, the same bytes are one object still open.
  MessageReader server(1 << 20, MessageReader::Side::server);
  server.append(stream);
  EXPECT_FALSE(server.next());
}

TEST(TcpRow, StringsAreEncodedAsTheWireHasThem) {
  // Characters up to U+00FE take one byte; from the first wider one on, every
  // character takes two (big-endian), after an FF marker.
  const struct {
    // The encoded texts with zero bytes are given an explicit length, as they would otherwise end
    // at the first zero. U+00FF needs the wide form because FF is the marker itself, and the last
    // row's character takes two units, D83D and DE00, after an x that keeps its single byte.
    std::string text, encoded;
  } rows[] = {
      {"", ""},
      {"Recibo 1\r\n", "Recibo 1\r\n"},
      {"a\xC3\xA7\xC3\xBE", "a\xE7\xFE"},
      {"a\xE2\x82\xAC" "b", std::string("a\xFF\x20\xAC\x00" "b", 6)},
      {"\xC3\xBF", std::string("\xFF\x00\xFF", 3)},
      {"x\xF0\x9F\x98\x80", std::string("x\xFF\xD8\x3D\xDE\x00", 6)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(encode_row_string(r.text), r.encoded);
    // Decoding must give back the UTF-8 text it started from, so each row checks both directions.
    EXPECT_EQ(decode_row_string(r.encoded), r.text);
  }
}
