/*
 * Runs spoken commands through process_voice_command and compares the events sent to the app, the
 * requests made and the texts spoken. A command that names a place in the app is answered on the
 * spot. Other commands go to the bridge as a stream, with live weather added when a location was
 * named, and to the Node program when the bridge gives no answer. The fixture records each of
 * these ways, so a test can also show that one was not taken. The pending action set by one answer
 * affects how the next command is sent, so the order of runs inside a test matters.
 */
#include "voice/interpreter.hpp"

#include <cstdlib>

#include "bridge/admin_client.hpp"
#include "bridge/bridge_server.hpp"
#include "node/node_api.hpp"
#include "platform/http/http_client.hpp"
#include "support/fake_node.hpp"
#include "support/https_server.hpp"
#include "voice/voice_services.hpp"
#include "voice_test_support.hpp"

namespace korv::test {
namespace {

using namespace korv::voice;

// The bridge, the weather service and the Node program stand in on loopback.
class InterpreterTest : public VoiceTest {
 protected:
  // The members are built before this body runs, so bridge_ already has its port when the variable
  // is set.
  InterpreterTest() {
    ::setenv("KORV_BRIDGE_PORT", std::to_string(bridge_.port()).c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    // Comes after KORV_BRIDGE_PORT has changed, here and in the destructor, so that a port looked
    // up later is the current one.
    bridge::testing::reset_port();
    bridge::testing::accept_own_listener(true);  // bridge_ serves the bridge's routes in this process
    http::set_ca_bundle_for_testing(test_certificates().ca_pem);
    VoiceServices services;
    services.weather_url = weather_.origin();
    voice::testing::set_voice_services(services);
    weather_.fallback([](const RecordedRequest&) { return ScriptedReply::text(200, "Sunny +21°C 40% ↓5km/h\n"); });
  }
  // Undoes the process-wide settings while the loopback servers still exist, since members are
  // destroyed after this body. A later test would otherwise be pointed at servers that are gone.
  ~InterpreterTest() override {
    voice::testing::set_voice_services(std::nullopt);
    http::set_ca_bundle_for_testing(std::nullopt);
    ::unsetenv("KORV_BRIDGE_PORT");
    bridge::testing::reset_port();
    bridge::testing::accept_own_listener(false);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  // The events of one command, as "name payload".
  std::vector<std::string> run(std::string_view command) {
    // Only the events are cleared. Requests, Node calls, spoken texts and flags pile up over the
    // runs of one test, so checks on them either count over all runs or look at the last entry.
    app_.clear_events();
    process_voice_command(app_, command);
    std::vector<std::string> out;
    for (const auto& e : app_.events()) out.push_back(e.name + " " + e.payload);
    return out;
  }
  // One JSON value per line, each ended by a newline, as the stream format asks. The reply stays
  // in place for the requests that follow, until the next call sets another.
  void bridge_replies(std::vector<std::string> lines, int status = 200) {
    std::string body;
    for (auto& l : lines) body += l + "\n";
    bridge_.route("POST", "/api/voice-chat", ScriptedReply::text(status, body, "application/x-ndjson"));
  }
  // Needs at least one recorded request, because back() on an empty list is undefined.
  Json last_bridge_body() { return Json::parse(bridge_.requests().back().body); }

  // Read in the member initialiser, which runs before the constructor body points HOME at the
  // test's folder.
  std::optional<std::string> old_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  LoopbackServer bridge_{LoopbackServer::Scheme::Http};
  LoopbackServer weather_;
  // Declared before node_ together with node_reply_: the runner's lambda uses both, and in this
  // order they are built before it and destroyed after it.
  std::vector<std::vector<std::string>> node_calls_;
  std::string node_reply_ = R"({"success":true,"data":{"response":"Sure thing."}})";
  // The reply is read at the time of the call, so a test can change node_reply_ between two
  // commands.
  node::ScopedNodeRunner node_{[this](const std::vector<std::string>& args) -> Result<std::string> {
    node_calls_.push_back(test::read_node_args(args));
    return node_reply_;
  }};
};

const std::string kSearching = R"(voice-state "searching")";
const std::string kListening = R"(voice-state "listening")";

TEST_F(InterpreterTest, NavigationSectionsAndViewsAreAnsweredWithoutARequest) {
  // The whole event list is compared, order included. The first three commands send the navigation
  // or expansion before the message and no "searching" state. The others start with "searching"
  // and send the message before the view or section opens. The spoken word, the title and the
  // view's id can all differ: "our bank accounts" is shown as Accounting, and "campaigns" opens
  // marketing-production.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"open my personal to do list",
       {R"(kv-navigate {"settingsTab":null,"view":"todo"})",
        R"(voice-chat-message {"aiResponse":"Opening Personal To-Dos for you.","userMessage":"open my personal to do list"})",
        kListening}},
      {"open my profile",
       {R"(kv-navigate {"settingsTab":"profile","view":"core-settings"})",
        R"(voice-chat-message {"aiResponse":"Opening My Profile for you.","userMessage":"open my profile"})", kListening}},
      {"show me my home",
       {R"(kv-expand-section {"section":"my-home"})",
        R"(voice-chat-message {"aiResponse":"Expanding My Home for you.","userMessage":"show me my home"})", kListening}},
      {"expand marketing",
       {kSearching, R"(voice-chat-message {"aiResponse":"Expanding Marketing.","userMessage":"expand marketing"})",
        R"(kv-expand-section {"section":"marketing"})", kListening}},
      {"show the content",
       {kSearching, R"(voice-chat-message {"aiResponse":"Expanding Content Forge.","userMessage":"show the content"})",
        R"(kv-expand-section {"section":"content-forge"})", kListening}},
      {"open calendar",
       {kSearching, R"(voice-chat-message {"aiResponse":"Opening Schedules for you.","userMessage":"open calendar"})",
        R"(kv-navigate {"view":"calendar"})", kListening}},
      {"campaigns",
       {kSearching, R"(voice-chat-message {"aiResponse":"Opening Campaigns for you.","userMessage":"campaigns"})",
        R"(kv-navigate {"view":"marketing-production"})", kListening}},
      // Up to three words, naming a view opens it without an opener.
      {"our bank accounts",
       {kSearching, R"(voice-chat-message {"aiResponse":"Opening Accounting for you.","userMessage":"our bank accounts"})",
        R"(kv-navigate {"view":"accounting"})", kListening}},
  };
  for (const auto& [command, events] : cases) EXPECT_EQ(run(command), events) << command;
  // These lists cover all the commands above, as run() clears only the events.
  EXPECT_TRUE(bridge_.requests().empty());
  EXPECT_TRUE(node_calls_.empty());
  EXPECT_TRUE(speaker_.spoken().empty());
}

TEST_F(InterpreterTest, RequestsGoThroughTheBridgeStream) {
  // The broken and the empty line are passed over without ending the stream. In the last line the
  // sentence wins over the text beside it, so "ignored" appears neither in the answer nor in the
  // speech.
  bridge_replies({R"({"sentence":"Hello there."})", "not json", "", R"({"text":"Hello there. Want me to draft it?"})",
                  R"({"sentence":"Want me to draft it?","text":"ignored"})"});
  // "show calendar" is not a view opening; "create a new campaign" is an
  // action. A sentence of four words or more that names a view without an
  // opener is a question for the assistant, not a way to the view.
  const std::pair<const char*, bool> requests[] = {
      {"show calendar", true},          {"create a new campaign", true},          {"tell me a joke", false},
      {"check my bank balance", true},  {"tell me the news", false},
      {"how are my campaigns doing", true}, {"what are the latest headlines", false},
  };
  for (const auto& [command, tools] : requests) {
    const auto events = run(command);
    for (const auto& event : events) EXPECT_FALSE(event.starts_with("kv-navigate ")) << command << ": " << event;
    // Stops the test before the indexes below could run past the end of the list.
    ASSERT_GE(events.size(), 3u) << command;
    EXPECT_EQ(events[0], kSearching) << command;
    // The user's words are shown at once with an empty answer, and the last event repeats them
    // with the full one. The doubled braces are fmt's way to write a single brace.
    EXPECT_EQ(events[1], fmt::format(R"(voice-chat-message {{"aiResponse":"","userMessage":"{}"}})", command));
    EXPECT_EQ(events.back(),
              fmt::format(R"(voice-chat-message {{"aiResponse":"Hello there. Want me to draft it?","userMessage":"{}"}})",
                          command));
    const Json body = last_bridge_body();
    EXPECT_EQ(body["message"], command);
    EXPECT_EQ(body["aiName"], "Quib");
    EXPECT_EQ(body["tools"], tools) << command;
    EXPECT_EQ(body["extra"], "");
  }
  const auto request = bridge_.requests().back();
  EXPECT_EQ(request.header("x-korv-admin-token"), bridge::admin_token());
  EXPECT_TRUE(node_calls_.empty());
  // Sentences were spoken in order; the answer that came only as text was not.
  std::vector<std::string> streamed;
  for (const auto& s : speaker_.spoken()) streamed.push_back(s.text);
  // Two sentence lines for each of the seven commands make 14 spoken texts.
  EXPECT_EQ(streamed.size(), 2 * std::size(requests));
  EXPECT_EQ(streamed[0], "Hello there.");
  EXPECT_EQ(streamed[1], "Want me to draft it?");
  EXPECT_GT(flags().post_speech_quiet_until.load(), epoch_ms());

  // The offer makes the next "yes" a tool request.
  EXPECT_TRUE(flags().pending_action);
  // The same offer stood before "tell me a joke", which was still sent without tools. The offer
  // alone therefore does not turn them on, it takes an affirmation.
  run("yes");
  EXPECT_EQ(last_bridge_body()["tools"], true);
}

TEST_F(InterpreterTest, WeatherIsFetchedForASpokenLocation) {
  bridge_replies({R"({"sentence":"It is sunny."})"});
  run("What's the weather in New York?");
  ASSERT_EQ(weather_.requests().size(), 1u);
  // The location is lower-cased, loses its question mark and has its space written as a plus sign.
  EXPECT_EQ(weather_.requests()[0].path, "/new+york");
  EXPECT_EQ(weather_.requests()[0].query, "format=%C+%t+%h+%w");
  EXPECT_EQ(last_bridge_body()["extra"], " [Live weather data for new york: Sunny +21°C 40% ↓5km/h]");

  run("Is it going to rain in Paris");
  EXPECT_EQ(weather_.requests().back().path, "/paris");
  // The service can answer 200 with an apology in place of the weather. Such a text must not reach
  // the assistant as live data, so the extra field stays empty.
  weather_.fallback([](const RecordedRequest&) { return ScriptedReply::text(200, "Unknown location; please try ~1.2,3.4"); });
  run("weather for Atlantis!");
  EXPECT_EQ(weather_.requests().back().path, "/atlantis");
  EXPECT_EQ(last_bridge_body()["extra"], "");

  // Letters outside ASCII are escaped byte by byte: "ã" is C3 A3 in UTF-8 and becomes %C3%A3,
  // while the space becomes a plus sign.
  EXPECT_EQ(weather_path("são paulo"), "/s%C3%A3o+paulo");
  EXPECT_EQ(weather_location("tell me about the weather"), std::nullopt);
}

TEST_F(InterpreterTest, TheNodeProgramAnswersWhenTheBridgeCannot) {
  struct Case {
    const char* why;
    std::function<void()> arrange;
  };
  // Stopping the bridge has to come last, because nothing starts it again and the cases before it
  // need its replies.
  const Case cases[] = {
      {"503", [&] { bridge_replies({}, 503); }},
      {"error line only", [&] { bridge_replies({R"({"error":"model offline"})"}); }},
      {"nothing to say", [&] { bridge_replies({R"({"text":""})"}); }},
      {"unreachable", [&] { bridge_.stop(); }},
  };
  for (const auto& c : cases) {
    c.arrange();
    // Cleared for each case, so the count of one below means exactly one call for this command.
    node_calls_.clear();
    const auto events = run("tell me a joke");
    ASSERT_EQ(node_calls_.size(), 1u) << c.why;
    const auto& args = node_calls_[0];
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], "send-agent-message");
    EXPECT_EQ(args[1], "default");
    EXPECT_EQ(args[2], "general");
    // The prompt holds the current time, so only its fixed beginning and its end can be compared.
    EXPECT_TRUE(args[3].starts_with("[Voice assistant mode. Your name is Quib. Current local time: ")) << args[3];
    EXPECT_TRUE(args[3].ends_with("what kind of business it is.] tell me a joke")) << args[3];
    EXPECT_EQ(args[4], "");
    EXPECT_EQ(events.back(), R"(voice-chat-message {"aiResponse":"Sure thing.","userMessage":"tell me a joke"})") << c.why;
  }
  const auto spoken = speaker_.spoken();
  ASSERT_FALSE(spoken.empty());
  EXPECT_EQ(spoken.back().text, "Sure thing.");
  EXPECT_EQ(spoken.back().voice, std::nullopt);

  // A failed call is apologised for, shown and spoken with the configured voice.
  node_reply_ = R"({"success":true,"data":{"response":"   "}})";
  const auto events = run("tell me a joke");
  EXPECT_EQ(events.back(),
            R"(voice-chat-message {"aiResponse":"I couldn't finish that voice request. Please try in chat for details.","userMessage":"tell me a joke"})");
  EXPECT_EQ(speaker_.spoken().back().voice, "en-US-ChristopherNeural");
}

TEST_F(InterpreterTest, RemoteClientsSkipTheBridgeAndKeepThePendingAction) {
  write_data_file("runtime-mode.json", R"({"version":1,"mode":"client-only"})");
  // Node's reply "Sure thing." offers nothing, so a flag that is still set at the end was kept and
  // not set anew by the answer.
  flags().pending_action = true;
  run("yes");
  EXPECT_TRUE(bridge_.requests().empty());
  EXPECT_EQ(node_calls_.size(), 1u);
  EXPECT_TRUE(flags().pending_action);
}

TEST_F(InterpreterTest, HearingCheckAndNavigationAfterConjunctions) {
  // Answered with a fixed sentence, without a request to the bridge.
  auto events = run("Can you hear me?");
  EXPECT_EQ(events.back(),
            R"(voice-chat-message {"aiResponse":"I can hear you. Are you ready to build the marketing plan?","userMessage":"Can you hear me?"})");
  EXPECT_EQ(speaker_.spoken().back().voice, "en-US-ChristopherNeural");
  EXPECT_TRUE(bridge_.requests().empty());

  bridge_replies({R"({"sentence":"Added."})"});
  events = run("remind me to call Sam, then open the grocery list");
  ASSERT_GE(events.size(), 2u);
  // The navigation after "then" happens before the request starts. The bridge still gets the whole
  // sentence, since the reminder in its first half is not done by opening a view.
  EXPECT_EQ(events[0], R"(kv-navigate {"settingsTab":null,"view":"grocery-list"})");
  EXPECT_EQ(events[1], kSearching);
  EXPECT_EQ(last_bridge_body()["message"], "remind me to call Sam, then open the grocery list");

  events = run("take me to the grocery list and add milk");
  EXPECT_EQ(events[0], R"(kv-navigate {"settingsTab":null,"view":"grocery-list"})");
  EXPECT_EQ(last_bridge_body()["message"], "take me to the grocery list and add milk");

  // A quotation mark anywhere: no navigation after conjunctions.
  events = run("write \"hello\", then open the grocery list");
  EXPECT_EQ(events[0], kSearching);
}

}  // namespace
}  // namespace korv::test
