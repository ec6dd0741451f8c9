#include "voice/interpreter.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "bridge/admin_client.hpp"
#include "bridge/bridge_server.hpp"
#include "chat/support_desk.hpp"
#include "core/json.hpp"
#include "core/utf8_text.hpp"
#include "home_navigation/home_navigation.hpp"
#include "node/node_api.hpp"
#include "platform/http/http_client.hpp"
#include "voice/speaking.hpp"
#include "voice/synthesis.hpp"
#include "voice/transcript_filters.hpp"
#include "voice/voice_log.hpp"
#include "voice/voice_services.hpp"
#include "voice/voice_state.hpp"
#include "voice/voice_text.hpp"
#include "workspace_pilot/runtime_mode.hpp"

namespace korv::voice {

namespace {

using namespace std::chrono_literals;

constexpr std::pair<std::string_view, std::array<std::string_view, 2>> kSectionAliases[] = {
    {"business", {"business", ""}},   {"marketing", {"marketing", ""}}, {"content-forge", {"content forge", "content"}},
    {"intelligence", {"intelligence", "ai"}}, {"system", {"system", "tools"}},
};

struct ViewAliases {
  std::string_view id;
  std::initializer_list<std::string_view> aliases;
};
const ViewAliases kViewAliases[] = {
    {"command-center-radial", {"home", "command center", "dashboard"}},
    {"marketing-production", {"campaign", "campaigns", "marketing production", "content production"}},
    {"analytics",
     {"analytics", "marketing analytics", "campaign analytics", "performance report", "performance reports", "reports"}},
    {"growth-plan", {"growth plan", "marketing strategy", "strategy"}},
    {"review-queue", {"review queue", " approvals", "pending"}},
    {"crm", {"crm", "contacts", "people"}},
    {"todo", {"tasks", "to do", "todo", "to-do"}},
    {"accounting", {"accounting", "finance", "money", "bank"}},
    {"calendar", {"schedules", "schedule", "calendar", "automations"}},
    {"business-pulse", {"news", "news center", "headlines", "business pulse"}},
    {"products", {"products", "primary products"}},
    {"reel-studio", {"video studio", "reel studio", "reels", "video"}},
    {"image-studio", {"image studio", "images"}},
    {"website-studio", {"website", "website builder", "website studio", "sites"}},
    {"influencer-ops", {"partner outreach", "partners", "influencers", "amplification"}},
    {"investor-ops", {"investor outreach", "investors"}},
    {"bot-agents", {"ai team", "agents", "bot team", "ai bot team"}},
    {"community-manager", {"community", "discord", "telegram", "community manager"}},
    {"core-settings", {"settings", "preferences", "config"}},
    {"projects", {"projects", "files", "project files"}},
    {"brainstorm", {"brainstorm", "ideas"}},
    {"long-form", {"long form", "blogs", "articles", "writing"}},
    {"social-hub", {"social hub", "social media", "posting"}},
    {"talking-heads", {"talking heads", "ai influencers", "heygen"}},
    {"cinematic-clips", {"cinematic", "cinematic clips", "runway"}},
    {"true-calling", {"true calling", "my true calling", "purpose"}},
    {"build-a-business", {"business builder", "business planner", "build a business", "start a business"}},
    {"intelligence-hub", {"how to", "how tos", "how-to", "help", "guides"}},
    {"browser", {"browser", "web browser"}},
    {"plugins", {"skills", "plugins", "addons", "extensions"}},
    {"baby-bot", {"baby bot", "my baby bot"}},
    {"security-vault", {"security", "security vault", "vault"}},
    {"diagnostics", {"diagnostics", "system health"}},
    {"bug-tracking", {"bug reports", "bugs", "bug tracking"}},
    {"mission-logs", {"audit log", "mission logs", "logs"}},
};

constexpr std::string_view kActionWords[] = {
    "make ",    "create ",  "build ",   "generate ", "produce ", "write ",     "draft ",  "record ",
    "edit ",    "design ",  "convert ", "turn this", "turn that", "turn the", "summarize", "research ",
    "post ",    "publish ", "send ",    "add ",      "update ",  "delete ",    "schedule ", "do a",
    "do the",   "watch ",   "review ",  "analyze ",  "analyse ", "transcribe ", "take the"};

constexpr std::string_view kActionPhrases[] = {
    "check",     "look up",    "lookup",     "pull up",    "pull my",     "pull the",   "find ",      "search",
    "send",      "email",      "schedule",   "book ",      "create",      "delete",     "remove",     "update",
    "add ",      "draft",      "post ",      "publish",    "open ",       "run ",       "generate",   "make a",
    "set up",    "set a",      "remind",     "calendar",   "fetch",       "how many",   "how much",   "what's my",
    "whats my",  "what is my", "account",    "balance",    "invoice",     "order",      "campaign",   "list my",
    "show me",   "look at",    "read my",    "my inbox",   "my emails",   "my schedule", "watch ",    "review ",
    "summarize", "summarise",  "analyze",    "analyse",    "transcribe",  "transcript", "delegate",   "have didoz",
    "have rozor", "the video", "this video", "screenshot", "reel",        "take a picture"};

constexpr std::string_view kOfferPhrases[] = {
    "want me to", "would you like me to", "shall i",    "should i",     "do you want",   "i'll ",     "i will ",
    "i'm going to", "i am going to",      "let me ",    "i can ",       "on it",         "i'll have", "i will have",
    "i'll task",  "i'll get",             "ready to",   "start that",   "kick off",      "is now reviewing",
    "is reviewing", "working on",         "i'll wait for", "once you confirm", "just say", "want me"};

constexpr std::string_view kHearingPhrases[] = {"do you hear me", "can you hear me", "can you hear me ok",
                                                "can you hear me okay", "can you hear my voice"};

constexpr std::string_view kWeatherPatterns[] = {"weather in ",     "weather for ",     "weather at ",
                                                 "forecast in ",    "forecast for ",    "temperature in ",
                                                 "temperature for ", "temp in ",        "temp for "};
constexpr std::string_view kWeatherWords[] = {"weather", "rain",  "hot",    "cold",  "snow",
                                              "temperature", "forecast", "sunny", "cloudy"};

constexpr std::string_view kNavOpeners[] = {"please",   "open",        "can you",     "could you",
                                            "would you", "will you",   "show",        "take me to",
                                            "go to",    "navigate to", "switch to",   "bring up",
                                            "jump to",  "view",        "let me see",  "expand"};

constexpr std::string_view kViewOpeners[] = {"open",      "go to",    "show",      "take me to", "navigate to", "switch to",
                                             "jump to",   "bring up", "view ",     "let me see", "see the"};
constexpr std::string_view kPhrasePrefixes[] = {"open ",      "go to ",    "show me ", "show ",    "take me to ",
                                                "navigate to ", "switch to ", "jump to ", "bring up "};
constexpr std::string_view kPhraseSuffixes[] = {" page", " tab", " panel"};

constexpr std::string_view kHearingReply = "I can hear you. Are you ready to build the marketing plan?";
constexpr std::string_view kApology = "I couldn't finish that voice request. Please try in chat for details.";
constexpr auto kWeatherTimeout = 10s;

template <class List>
bool any_in(std::string_view text, const List& list) {
  return std::any_of(std::begin(list), std::end(list), [&](std::string_view p) { return contains(text, p); });
}

void emit_json(AppHandle& app, std::string_view event, const Json& payload) { app.emit(event, payload.dump()); }

void strip_repeated_prefix(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}
void strip_repeated_suffix(std::string_view& text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
}

bool begins_word_bounded(std::string_view text, std::string_view word) {
  return text.starts_with(word) && (text.size() == word.size() || text[word.size()] == ' ');
}

// Step 4: a home target named after a sentence end or a conjunction, in a
// clause that itself begins with a navigation opener.
std::optional<home_navigation::HomeNavigationMatch> match_after_conjunction(std::string_view c, std::string_view name) {
  if (c.empty() || contains(c, "\"") || contains(c, "\u201C") || contains(c, "\u201D")) return std::nullopt;
  std::size_t i = 0;
  utf8::next_code_point(c, i);  // word starts come after the first character
  bool previous_space = false;
  {
    std::size_t first = 0;
    previous_space = utf8::is_unicode_space(utf8::next_code_point(c, first));
  }
  while (i < c.size()) {
    const std::size_t p = i;
    const char32_t ch = utf8::next_code_point(c, i);
    const bool starts_word = previous_space && is_letter_or_digit(ch);
    previous_space = utf8::is_unicode_space(ch);
    if (!starts_word) continue;
    const std::string_view before = trim(c.substr(0, p));
    bool joined = before.ends_with('.') || before.ends_with('!') || before.ends_with(';') || before.ends_with('?');
    if (!joined) {
      const auto words = whitespace_words(before);
      if (!words.empty()) {
        const std::string last = lower(words.back());
        joined = last == "and" || last == "then" || last == "also";
      }
    }
    if (!joined) continue;
    const std::string_view clause = c.substr(p);
    const std::string normalized = home_navigation::normalize(clause);
    if (std::none_of(std::begin(kNavOpeners), std::end(kNavOpeners),
                     [&](std::string_view o) { return begins_word_bounded(normalized, o); }))
      continue;
    auto match = home_navigation::match_leading_home_navigation(clause, name);
    if (match && !match->continues) {
      match->continues = true;
      return match;
    }
  }
  return std::nullopt;
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[128];
  const auto n = std::strftime(buffer, sizeof buffer, "%A, %B %d, %Y %I:%M %p %Z", &local);
  return std::string(buffer, n);
}

std::string fetch_weather_note(const std::string& location) {
  say("🌤️ Fetching weather for: {}", location);
  http::Request request;
  request.url = voice_services().weather_url + weather_path(location) + "?format=%C+%t+%h+%w";
  request.timeout = kWeatherTimeout;
  request.max_response_bytes = 64 * 1024;
  auto response = http::send(request);
  if (!response) {
    say("⚠️ Weather fetch failed: {}", response.error());
    return {};
  }
  if (response->status < 200 || response->status > 299) return {};
  const std::string text(trim(response->body));
  if (text.empty() || contains(text, "Unknown location")) return {};
  say("🌤️ Weather data: {}", text);
  return fmt::format(" [Live weather data for {}: {}]", location, text);
}

// The streamed voice chat through the bridge; false when the fallback must answer.
bool voice_chat_through_bridge(AppHandle& app, std::string_view c, const std::string& time, const std::string& extra,
                               bool tools) {
  auto token = bridge::bridge_admin_token();
  if (!token) {
    say("Voice-chat bridge unavailable: {}", token.error());
    return false;
  }
  // The token goes to our own bridge only, never to whatever holds the port.
  const auto port = bridge::own_bridge_port();
  if (!port) {
    say("⚠️ voice-chat bridge unreachable (our bridge server is not listening) — falling back");
    return false;
  }
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/api/voice-chat", *port);
  request.headers = {{"Content-Type", "application/json"}, {"X-Korv-Admin-Token", *token}};
  request.body = Json{{"message", c}, {"aiName", get_configured_ai_name()}, {"time", time}, {"extra", extra},
                      {"tools", tools}}
                     .dump();
  request.timeout = tools ? 180s : 90s;

  std::optional<SentenceSender> sender;
  std::string pending;
  std::optional<std::string> answer;
  bool spoken = false, error_noted = false;
  auto use_line = [&](std::string_view raw) {
    const std::string_view line = trim(raw);
    if (line.empty()) return;
    auto value = Json::parse(line, nullptr, false);
    if (!value.is_object()) return;
    if (auto it = value.find("sentence"); it != value.end() && it->is_string()) {
      const std::string& sentence = it->get_ref<const std::string&>();
      say("🗣️ (stream) {}", sentence);
      sender->send(sentence);
      spoken = true;
    } else if (auto text = value.find("text"); text != value.end() && text->is_string()) {
      answer = text->get<std::string>();
    } else if (auto error = value.find("error"); error != value.end() && error->is_string()) {
      say("❌ voice-chat error: {}", error->get_ref<const std::string&>());
      error_noted = true;
    }
  };
  long refused_status = 0;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::Response& head) {
    if (head.status < 200 || head.status > 299) {
      refused_status = head.status;
      return false;
    }
    sender.emplace(speaker().stream(app));
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    pending.append(chunk);
    std::size_t start = 0;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      use_line(std::string_view(pending).substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
    return true;
  };
  auto result = http::perform_streamed(request, handlers);
  if (!sender) {
    if (refused_status != 0) {
      say("⚠️ voice-chat bridge returned {} — falling back", refused_status);
    } else if (result) {
      say("⚠️ voice-chat bridge returned {} — falling back", result->status);
    } else {
      say("⚠️ voice-chat bridge unreachable ({}) — falling back", result.error().message);
    }
    return false;
  }
  if (!pending.empty()) use_line(pending);
  sender->close();
  if (!spoken && (error_noted || !answer || answer->empty())) return false;
  flags().pending_action = answer && offers_action(lower(*answer));
  if (answer && !answer->empty()) emit_chat(app, c, *answer);
  return true;
}

void node_fallback(AppHandle& app, std::string_view c, std::string_view name, const std::string& time,
                   const std::string& extra) {
  say("↩️ Falling back to cold-spawn voice path");
  const std::string prompt = fmt::format(
      "[Voice assistant mode. Your name is {}. Current local time: {}. This is a live spoken conversation. Reply with "
      "exactly one short conversational turn, then wait. Maximum 2 sentences and 240 characters. Ask at most one "
      "question. No lists, no menus, no bullets, no markdown, no delegation pitch, no multi-option suggestions, no "
      "full plan. If the user wants a marketing plan, ask one basic intake question such as what kind of business it "
      "is.{}] {}",
      name, time, extra, c);
  auto out = node::run_node_api({"send-agent-message", "default", "general", prompt, ""});
  if (out) {
    auto value = Json::parse(*out, nullptr, false);
    if (value.is_object() && value.value("success", Json(false)) == Json(true)) {
      auto data = value.find("data");
      if (data != value.end() && data->is_object()) {
        auto response = data->find("response");
        if (response != data->end() && response->is_string() && !utf8::is_blank(response->get_ref<const std::string&>())) {
          const std::string& reply = response->get_ref<const std::string&>();
          emit_chat(app, c, reply);
          speaker().speak(app, reply, std::nullopt);
          return;
        }
      }
    }
  }
  emit_chat(app, c, kApology);
  speaker().speak(app, kApology, get_configured_voice());
}

}  // namespace

std::string normalized_voice_command(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : lower(text)) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::optional<std::string> weather_location(std::string_view l) {
  auto after = [](std::string_view rest) -> std::optional<std::string> {
    while (!rest.empty() && (rest.back() == '?' || rest.back() == '.' || rest.back() == '!')) rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    return std::string(trim(rest));
  };
  for (std::string_view pattern : kWeatherPatterns) {
    const auto at = l.find(pattern);
    if (at == std::string_view::npos) continue;
    if (auto location = after(l.substr(at + pattern.size()))) return location;
  }
  const auto in = l.find(" in ");
  if (in != std::string_view::npos && any_in(l, kWeatherWords)) return after(l.substr(in + 4));
  return std::nullopt;
}

std::string weather_path(std::string_view location) {
  std::string out = "/";
  for (unsigned char c : location) {
    if (c == ' ') {
      out += '+';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<home_navigation::HomeNavigationMatch> match_spoken_navigation(std::string_view command,
                                                                         std::string_view ai_name) {
  auto match = home_navigation::match_leading_home_navigation(command, ai_name);
  if (!match) match = match_after_conjunction(command, ai_name);
  return match;
}

bool has_action_phrase(std::string_view lowered_command) { return any_in(lowered_command, kActionPhrases); }
bool offers_action(std::string_view lowered_reply) { return any_in(lowered_reply, kOfferPhrases); }

void process_voice_command(AppHandle& app, std::string_view c) {
  if (support_desk::voice_is_active()) return;
  say("🤖 Processing voice command: '{}'", c);
  const std::string name = get_configured_ai_name();

  if (auto match = match_spoken_navigation(c, name)) {
    const bool view = match->target.kind == home_navigation::Target::Kind::View;
    if (view) {
      emit_json(app, "kv-navigate",
                Json{{"view", match->target.id}, {"settingsTab", match->settings_tab ? Json(*match->settings_tab) : Json()}});
    } else {
      emit_json(app, "kv-expand-section", Json{{"section", match->target.id}});
    }
    if (!match->continues) {
      emit_chat(app, c, fmt::format("{} {} for you.", view ? "Opening" : "Expanding", match->label));
      emit_voice_state(app, "listening");
      return;
    }
  } else {
    // Section rule.
    const std::string l = lower(c);
    if (l.starts_with("expand ") || l.starts_with("show ") || l.starts_with("open ")) {
      std::string_view rest = l;
      for (std::string_view prefix : {"expand ", "show ", "open ", "the "}) strip_repeated_prefix(rest, prefix);
      rest = trim(rest);
      for (const auto& [id, aliases] : kSectionAliases) {
        if (std::none_of(aliases.begin(), aliases.end(), [&](std::string_view a) { return !a.empty() && a == rest; }))
          continue;
        emit_voice_state(app, "searching");
        emit_chat(app, c, fmt::format("Expanding {}.", view_label(id)));
        emit_json(app, "kv-expand-section", Json{{"section", id}});
        emit_voice_state(app, "listening");
        return;
      }
    }
    // View rule.
    const std::string lowered = lower(c);
    const std::string_view t = trim(lowered);
    bool opener = std::any_of(std::begin(kViewOpeners), std::end(kViewOpeners),
                              [&](std::string_view o) { return t.starts_with(o); });
    const bool looks_only = t.starts_with("expand ") || t.starts_with("show ");
    const bool action = any_in(t, kActionWords);
    if (!looks_only && !(action && !opener)) {
      std::string_view phrase = t;
      for (std::string_view prefix : kPhrasePrefixes) strip_repeated_prefix(phrase, prefix);
      for (std::string_view suffix : kPhraseSuffixes) strip_repeated_suffix(phrase, suffix);
      phrase = trim(phrase);
      if (whitespace_words(t).size() < 4) opener = true;
      if (opener) {
        for (const auto& entry : kViewAliases) {
          if (!any_in(phrase, entry.aliases)) continue;
          emit_voice_state(app, "searching");
          emit_chat(app, c, fmt::format("Opening {} for you.", view_label(entry.id)));
          emit_json(app, "kv-navigate", Json{{"view", entry.id}});
          emit_voice_state(app, "listening");
          return;
        }
      }
    }
  }

  // The command goes to the assistant.
  flags().raise_quiet_until(epoch_ms() + 1500);
  emit_voice_state(app, "searching");
  emit_chat(app, c, "");
  const std::string normalized = normalized_voice_command(c);
  if (std::find(std::begin(kHearingPhrases), std::end(kHearingPhrases), normalized) != std::end(kHearingPhrases)) {
    emit_chat(app, c, kHearingReply);
    speaker().speak(app, kHearingReply, get_configured_voice());
    return;
  }
  say("🔍 Searching for answer...");
  const std::string time = local_time_text();
  const std::string l = lower(c);
  std::string extra;
  if (auto location = weather_location(l)) extra = fetch_weather_note(*location);

  const bool action = has_action_phrase(l);
  const bool affirmed = flags().pending_action.load() && is_affirmation(c);
  const bool tools = action || affirmed;
  if (affirmed) {
    say("🛠️ Affirmation in action context — routing to tool-enabled agent");
  } else if (action) {
    say("🛠️ Action intent detected — routing to tool-enabled agent");
  }
  if (runtime_mode::allow_local_workers() && voice_chat_through_bridge(app, c, time, extra, tools)) return;
  node_fallback(app, c, name, time, extra);
}

void emit_chat(AppHandle& app, std::string_view user, std::string_view reply) {
  emit_json(app, "voice-chat-message", Json{{"userMessage", user}, {"aiResponse", reply}});
}

}  // namespace korv::voice
