// The request proxy and its gates against a loopback host: what reaches the
// host (path, bearer, body, idempotency key), what is refused before anything
// is sent, and that a failure never falls back to local data.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/files.hpp"
#include "dispatch/command_table.hpp"
#include "pilot_fixture.hpp"
#include "platform/crypto.hpp"
#include "support/fake_app.hpp"
#include "workspace_pilot/host_http.hpp"
#include "workspace_pilot/proxy.hpp"
#include "workspace_pilot/proxy_gates.hpp"

namespace korv::workspace_pilot {
// Declared here by hand, so its namespace and signature must match the definition in
// korv::workspace_pilot; a mismatch shows up as a link error. CommandReadsItsKeys uses it to fill
// a command table without starting an application.
void register_commands(CommandTable&);
}

namespace korv::test {
namespace {

namespace wp = workspace_pilot;
using namespace std::chrono_literals;

// Capabilities that offer everything the gates can ask for.
Json everything() {
  Json caps = Json::object();
  // These flags are offered as the boolean true. A string does not count: the website-projects row
  // with "websiteProjects":"true" is refused.
  for (const char* flag :
       {"teamPlugins", "designStudio", "pitchDecks", "productDiscovery", "productFeatureIdeas",
        "accountingActionApprovals", "supportMailboxAutoDrafts", "socialReach", "socialReachRefresh", "paymentAlerts",
        "contactImportExport", "calendarEntries", "objectiveWorkPlans", "salesProspects", "salesProspectCollection",
        "podcastProspectCollection", "campaignArtifacts", "crmActionApprovals", "salesEvidence",
        "salesEvidenceCollection", "publicationMetrics", "websiteDeployments", "supportDrafts", "supportMailbox",
        "supportCases", "projectFiles", "projectDocuments", "outreachDrafts", "monetizationGoals", "serverUpdates",
        "teamDeployment", "teamAgentEditing", "teamAgentManagement", "businessProfile", "taskWorkflows",
        "documentActionApprovals", "taskActionApprovals", "communityReviews", "communityWelcomes", "websiteProjects",
        "mediaReviews", "mediaProductionSourceLookup", "mediaProduction", "mediaPresenters", "canGeneratePresenters",
        "mediaPresenterPermissions", "mediaMotionProjects", "mediaMotion", "mediaProviders", "productDirectImages",
        "mediaImageEdits", "mediaStoryboards", "mediaProjects", "mediaRendering", "teamSearch", "teamReadState",
        "teamActivity", "teamChat", "teamGroupLeaving", "teamGroupManagement", "primaryVoice", "conversationSpeech",
        "voiceConfiguration", "voiceProviderCatalog", "emailInvitations"})
    caps[flag] = true;
  // These are version levels and must be the integer 1. For sharedObjectiveOps the gate table
  // shows that 2, 1.0 and true are each refused, and serverMonitor set to true is refused as well.
  for (const char* level :
       {"sharedObjectiveOps", "facebookCommentPilot", "agentExecution", "serverMonitor", "communityPublicHostStyle"})
    caps[level] = 1;
  // One string in braces becomes the array ["youtube"], not a string or an object. The media-posts
  // row that patches this to an empty array is refused, so an empty list counts as no publishing.
  caps["mediaPublishingPlatforms"] = {"youtube"};
  // An empty object is enough, because presence is what counts: with null, which removes the key,
  // media-assets is refused, while with false the media-chunks row still passes.
  caps["mediaAssets"] = Json::object();
  // The address has to be a string. The youtube-authorization row that puts the number 5 here is
  // refused even for the owner.
  caps["youtubeAuthorization"] = {{"redirectUri", "https://example.test/yt"}};
  caps["autoOps"] = {{"routines", true}};
  // Booleans and integer levels are mixed on purpose. "reconciliation":1 passes while
  // "reconciliation":true is refused as needing an update, and "plaidSandbox":2 is refused like a
  // missing level. The currency is checked too: with "EUR" accounting-statements is refused, yet
  // accounting-actions still passes.
  caps["accounting"] = Json::parse(R"({"version":1,"ownerOnly":true,"currency":"USD","bankConnections":true,
      "plaidSandbox":1,"bankInbox":1,"categoryRules":1,"reconciliation":1,"reportFilters":1,"rules":true,
      "statements":true,"accounts":true,"transactions":true,"invoices":true,"journals":true,"reports":true,
      "workflow":true})");
  // Rows switch off one key of this object at a time through a nested merge patch, such as
  // {"campaignWorkflow":{"productDeletion":null}}, and the sibling keys stay. That is how a row
  // shows which single key a refusal depends on.
  caps["campaignWorkflow"] = Json::parse(R"({"researchRecommendations":1,"records":true,"productDeletion":1,
      "influencerProfiles":1,"communityTopics":true,"communityTopicScheduling":1,"communityTopicComposition":1,
      "editorialDelivery":true,"editorialReminders":true,"automaticDrafts":true,"communityDrafts":true,
      "communityDraftCadence":true})");
  // Each key gates something of its own: with "scanning" false a member's news-scans POST is
  // refused, and with "review" false even reading news-briefs is refused.
  caps["newsWorkflow"] = {{"review", true}, {"scanning", true}, {"briefs", true}};
  // The core record kinds have to be listed here to pass. The row that reads contacts with caps
  // "{}" is refused with kRecords, while the same request for tasks passes, so the plain fixture
  // document offers tasks but not contacts.
  caps["areas"] = {"tasks", "contacts", "deals", "activities", "conversations"};
  return caps;
}

// One request with the capabilities it meets and the expected outcome. Empty strings stand for
// absent values so that the table can be built from literals; the test turns them back into an
// unset id, an unset body or an erased role.
struct GateCase {
  const char* resource;
  const char* method;
  // Some gates read the id as a word rather than a record. contact-import passes with "commit" and
  // is refused with "apply", and voice-settings can be read with "catalog" but not with "voices".
  const char* id;      // "" for none
  // The empty role takes the key out of the document instead of sending an empty string. It covers
  // hosts that report no role: project-files POST and ownership PATCH both pass that way.
  const char* role;    // "" for no role at all
  // The patch follows JSON merge patch rules: null removes a key, nested objects merge and arrays
  // are replaced whole. Without the star it is applied to the plain document from
  // capabilities_for, so "{}" leaves that document as it is.
  const char* caps;    // "*" everything, "*{...}" everything with a merge patch, "{...}" a patch of nothing
  // Body-dependent gates look at keys, not just values. With categoryRules removed,
  // {"data":{"ruleId":null}} is still refused as using category rules, although the value is null.
  const char* body;    // "" for none
  // Compared as the complete text, so the row also fixes which check answers first when several
  // would refuse. A member posting to shared-auto-ops hears that the owner must do it, but with
  // sharedObjectiveOps at 2 the same member hears that the server needs an update: capability
  // comes before role.
  const char* refusal; // "" when the request passes
};

// The general accounting refusal, given for a wrong currency, a switched-off capability or a role
// other than owner. kAccUpdate below is the narrower answer when accounting itself is offered but
// a level for rules, reconciliation or report filters is missing or of the wrong type.
constexpr const char* kAcc = "Accounting requires an updated business server and business owner access; no local fallback was used";
constexpr const char* kAccUpdate =
    "Update this business server for accounting rules, reconciliation or date-filtered reports";
// Covers both a capability that is off and an operation that does not exist: deleting from
// campaigns gets this text even with everything offered, and so does deleting from
// campaign-products once productDeletion is removed.
constexpr const char* kCampaigns = "Campaign workflows are unavailable on this business server";
constexpr const char* kNews = "News operation unavailable for this connection";
// Also the answer when a viewer tries to rename a group. Leaving is judged apart from managing: a
// viewer's {"decision":"leave"} passes with teamGroupManagement off, while a member's
// {"decision":"stay"} gets this text.
constexpr const char* kChat = "Team chat is unavailable or read-only for this connection";
constexpr const char* kVoice = "Voice settings are unavailable or require the business owner";
constexpr const char* kRecords = "This business server does not support the requested records; no local fallback was used";
// Expected for a schedule body that needs the newer cadence when communityDraftCadence is off: one
// with no "calendar", or one with a language window that runs past midnight, such as 22 to 6.
constexpr const char* kCommunityCadence =
    "Update this business server before using interval or overnight community preparation";
// A schedule an older server can still take. The window 9 to 17 ends after it starts, and 22 to 22
// has equal hours, which does not count as overnight; the "calendar" key keeps it from being read
// as interval preparation. It therefore passes with communityDraftCadence off, but is refused with
// communityDrafts off because of its "community" part.
constexpr const char* kSchedule = R"({"community":{"languages":[{"startHour":9,"endHour":17},{"startHour":22,"endHour":22}]},"calendar":{}})";

// Rows are independent of each other, since each one sets its own capabilities and measures how
// many requests it added, so they can be reordered or added freely. Pairs that differ in one field
// are the point of the table. For example, transactions POST with id t1 and a ruleId hears about
// category rules when that level is missing, and "Unsupported accounting operation" when it is
// offered, which shows that the rule check runs before the check of method and id.
const GateCase kGates[] = {
    // Server, agents and team deployment.
    {"server-monitor", "GET", "", "member", "*", "", ""},
    {"server-monitor", "POST", "", "owner", "*", "", "Server monitor requires the updated server and read-only access"},
    {"server-monitor", "GET", "", "owner", R"(*{"serverMonitor":true})", "", "Server monitor requires the updated server and read-only access"},
    {"server-updates", "POST", "", "owner", "*", "", ""},
    {"server-updates", "GET", "", "member", "*", "", "Server updates require the updated server and its owner"},
    {"agent-runs", "DELETE", "", "member", "*", "", ""},
    {"agent-runs", "POST", "", "viewer", "*", "", "Agent execution requires the updated business server and write permission"},
    {"team-deployment", "PATCH", "", "owner", "*", "", ""},
    {"team-deployment", "PATCH", "", "owner", R"(*{"teamAgentEditing":false})", "", "Team deployment requires the updated server and its owner"},
    {"team-deployment", "GET", "d1", "owner", "*", "", "Team deployment requires the updated server and its owner"},
    {"team-deployment", "POST", "", "owner", R"(*{"teamAgentManagement":null})", R"({"agent":null})", "Update this business server before managing agents"},
    {"team-deployment", "POST", "", "owner", R"(*{"teamAgentManagement":null})", R"({"plan":1})", ""},
    {"team-plugins", "POST", "", "member", "*", R"({"operation":"request"})", ""},
    {"team-plugins", "POST", "", "member", "*", R"({"operation":"install"})", "Only the business owner can manage Team plugins"},
    {"team-plugins", "POST", "", "viewer", "*", R"({"operation":"request"})", "Only the business owner can manage Team plugins"},
    {"team-plugins", "PATCH", "", "owner", "*", "", "Update the business server for Team plugins"},
    {"team-plugins", "POST", "", "owner", R"(*{"teamPlugins":null})", "", "Update the business server for Team plugins"},
    // Products, design and pitch decks.
    {"product-direct-images", "POST", "", "owner", "*", "", ""},
    {"product-direct-images", "DELETE", "i1", "member", "*", "", "Direct Images generation requires the business owner and an updated server"},
    {"influencer-profiles", "PATCH", "p1", "owner", "*", "", ""},
    {"influencer-profiles", "POST", "p1", "owner", "*", "", "Influencer profile operation is unavailable"},
    {"product-feature-ideas", "GET", "", "owner", "*", "", "Update the business server for product feature ideas"},
    {"product-feature-ideas", "GET", "f1", "viewer", "*", "", ""},
    {"product-feature-ideas", "POST", "", "viewer", "*", "", "Your access allows viewing feature ideas"},
    {"product-feature-coverage", "GET", "f1", "member", "*", "", ""},
    {"design-projects", "GET", "", "viewer", "*", "", ""},
    {"design-projects", "POST", "", "viewer", "*", "", "Your access allows viewing saved designs"},
    {"design-projects", "DELETE", "", "owner", "*", "", "Update the business server for Design Studio"},
    {"design-files", "POST", "d1", "member", "*", "", ""},
    {"pitch-decks", "POST", "", "viewer", "*", "", "Your access allows viewing saved decks"},
    {"pitch-deck-files", "POST", "", "owner", "*", "", "Update the business server for Pitch Deck Studio"},
    {"product-discovery", "POST", "p1", "member", "*", "", "Update the business server for product feature discovery"},
    {"product-discovery", "POST", "", "viewer", "*", "", "Your access allows viewing product features"},
    // Business operations.
    {"facebook-comment-pilot", "POST", "", "member", "*", "", "Only the owner can manage the Facebook pilot"},
    {"facebook-comment-pilot", "GET", "f1", "owner", "*", "", "Update the business server for the Facebook Comment-to-Link pilot; no local fallback was used"},
    {"shared-auto-ops", "GET", "o1", "viewer", "*", "", ""},
    {"shared-auto-ops", "POST", "", "member", "*", "", "Only the owner can manage Auto Ops objectives"},
    {"shared-auto-ops", "POST", "", "member", R"(*{"sharedObjectiveOps":2})", "", "Update the business server for shared Auto Ops objectives"},
    {"shared-auto-ops", "GET", "", "owner", R"(*{"sharedObjectiveOps":1.0})", "", "Update the business server for shared Auto Ops objectives"},
    {"shared-auto-ops", "GET", "", "owner", R"(*{"sharedObjectiveOps":true})", "", "Update the business server for shared Auto Ops objectives"},
    {"accounting-actions", "POST", "a1", "owner", R"(*{"accounting":{"currency":"EUR"}})", "", ""},
    {"accounting-actions", "POST", "a1", "member", "*", "", "Only the owner can review an accounting proposal"},
    {"project-files", "POST", "", "", "*", "", ""},
    {"project-files", "POST", "", "viewer", "*", "", "Shared project files are unavailable or read-only for this connection"},
    {"project-documents", "PATCH", "d1", "member", "*", "", ""},
    {"document-actions", "GET", "", "owner", "*", "", "Document review is unavailable on this business server"},
    {"business-profile", "PATCH", "", "member", "*", "", "Business Details changes require the server owner"},
    {"monetization-goals", "DELETE", "g1", "owner", "*", "", ""},
    {"monetization-audits", "POST", "", "member", "*", "", "Monetization trackers require a supported server and owner access for changes"},
    {"task-workflows", "POST", "t1", "owner", "*", "", ""},
    {"task-actions", "GET", "", "owner", "*", "", "Task actions are unavailable on this business server"},
    {"contact-import", "POST", "commit", "owner", "*", "", ""},
    {"contact-import", "POST", "apply", "owner", "*", "", "Contact transfer requires supported business access and owner import review"},
    {"contact-export", "GET", "", "viewer", "*", "", ""},
    {"contact-export", "GET", "c1", "owner", "*", "", "Contact transfer requires supported business access and owner import review"},
    {"objective-plans", "PATCH", "o1", "member", "*", "", "Shared work plans require owner execution approval"},
    {"calendar-entries", "POST", "", "member", "*", "", ""},
    {"sales-prospects", "POST", "", "owner", R"(*{"salesProspectCollection":false})", R"({"kind":"podcast"})", ""},
    {"sales-prospects", "POST", "", "owner", R"(*{"podcastProspectCollection":false})", R"({"kind":"podcast"})", "Prospect discovery requires a supported server and owner access"},
    {"sales-evidence", "POST", "", "owner", R"(*{"salesEvidenceCollection":false})", "", "Sales evidence requires a supported server; only the owner can collect or acknowledge it"},
    {"campaign-artifacts", "POST", "", "viewer", "*", "", "Campaign documents require a supported server and owner review"},
    {"crm-actions", "PATCH", "c1", "owner", "*", "", ""},
    {"payment-alerts", "GET", "", "member", "*", "", "Payment alerts require the owner and a supported server"},
    {"payment-sources", "PATCH", "", "owner", "*", "", "Payment alerts require the owner and a supported server"},
    {"social-reach", "POST", "", "owner", R"(*{"socialReachRefresh":false})", "", "Shared Social Reach requires a supported server; only the owner can edit it"},
    {"social-reach", "GET", "s1", "owner", "*", "", "Shared Social Reach requires a supported server; only the owner can edit it"},
    {"publication-metrics", "POST", "", "owner", "*", "", ""},
    {"outreach-drafts", "PATCH", "o1", "viewer", "*", "", "Outreach drafts are unavailable or read-only for this connection"},
    {"website-deployments", "PATCH", "w1", "owner", "*", "", ""},
    {"website-deployments", "GET", "", "member", "*", "", "Website deployment requires owner access and an explicitly configured server"},
    {"website-projects", "DELETE", "w1", "viewer", "*", "", ""},
    {"website-projects", "GET", "", "owner", R"(*{"websiteProjects":"true"})", "", "Shared Website Studio is unavailable on this business server"},
    {"youtube-authorization", "POST", "", "owner", "*", "", ""},
    {"youtube-authorization", "GET", "", "owner", R"(*{"youtubeAuthorization":{"redirectUri":5}})", "", "YouTube connection is unavailable or owner-only for this server"},
    {"auto-ops", "PATCH", "a1", "owner", "*", "", ""},
    {"auto-ops-objectives", "POST", "", "member", "*", "", "Auto Ops is unavailable or read-only for this connection"},
    // Support.
    {"support-mailbox-draft-policy", "POST", "", "owner", "*", "", "Automatic mailbox drafts require owner access and an updated server"},
    {"support-draft-jobs", "GET", "", "member", "*", "", "Shared support drafting requires owner access and an updated server"},
    {"support-mailboxes", "PATCH", "m1", "owner", "*", "", ""},
    {"support-cases", "DELETE", "c1", "owner", "*", "", "Shared support cases require owner access and an updated server"},
    // Accounting.
    {"accounting-bank-connections", "PATCH", "b1", "owner", "*", "", ""},
    {"accounting-bank-connections", "GET", "b1", "owner", "*", "", "Unsupported bank import operation"},
    {"accounting-bank-connections", "GET", "", "owner", R"(*{"accounting":{"plaidSandbox":2}})", "", "Sandbox bank imports require an updated business server and owner access"},
    {"accounting-bank-inbox", "GET", "", "owner", "*", "", ""},
    {"accounting-bank-inbox", "POST", "", "owner", "*", "", "Unsupported bank import operation"},
    {"accounting-reports", "PATCH", "r1", "owner", "*", "", "Unsupported accounting operation"},
    {"accounting-reports", "POST", "", "owner", R"(*{"accounting":{"reportFilters":null}})", "", kAccUpdate},
    {"accounting-journals", "PATCH", "j1", "owner", "*", "", ""},
    {"accounting-accounts", "DELETE", "a1", "owner", "*", "", ""},
    {"accounting-invoices", "DELETE", "i1", "owner", "*", "", "Unsupported accounting operation"},
    {"accounting-statements", "GET", "", "owner", R"(*{"accounting":{"currency":"EUR"}})", "", kAcc},
    {"accounting-statements", "GET", "", "owner", R"(*{"accounting":{"reconciliation":true}})", "", kAccUpdate},
    {"accounting-rules", "GET", "", "owner", R"(*{"accounting":{"categoryRules":1.0}})", "", kAccUpdate},
    {"accounting-transactions", "POST", "", "owner", R"(*{"accounting":{"categoryRules":null}})", R"({"data":{"ruleVersion":2}})", "Update this business server before applying accounting category rules"},
    {"accounting-transactions", "POST", "t1", "owner", R"(*{"accounting":{"categoryRules":null}})", R"({"data":{"ruleId":null}})", "Update this business server before applying accounting category rules"},
    {"accounting-transactions", "POST", "t1", "owner", "*", R"({"data":{"ruleId":null}})", "Unsupported accounting operation"},
    {"accounting-workflow", "GET", "", "member", "*", "", kAcc},
    {"accounting-workflow", "GET", "", "owner", R"(*{"accounting":{"workflow":false}})", "", kAcc},
    // Community and editorial.
    {"community-reviews", "POST", "", "owner", "*", "", "Community reviews are unavailable on this business server"},
    {"community-welcomes", "PATCH", "w1", "member", R"(*{"communityPublicHostStyle":null})", R"({"replies":{"publicStyle":"warm"}})", "Update this business server before changing public host style"},
    {"community-welcomes", "PATCH", "w1", "member", R"(*{"communityPublicHostStyle":null})", R"({"replies":{"tone":"warm"}})", ""},
    {"community-topics", "POST", "", "viewer", "*", "", "Community topics are unavailable or read-only on this business server"},
    {"community-topics", "POST", "", "member", R"(*{"campaignWorkflow":{"communityTopicComposition":null}})", R"({"composition":{}})", "Update this business server before changing community content mixes"},
    {"community-topic-schedules", "POST", "", "member", "*", "", "Recurring community topic preparation is unavailable or owner-only on this business server"},
    {"editorial-connections", "GET", "", "owner", "*", "", ""},
    {"editorial-deliveries", "GET", "", "member", "*", "", "Email delivery requires owner access and an updated business server"},
    {"editorial-reminders", "POST", "", "owner", "*", "", "Editorial reminders are unavailable on this business server"},
    // Campaigns.
    {"campaign-recommendations", "POST", "r1", "member", "*", "", "Only the owner can decide research recommendations"},
    {"campaign-recommendations", "GET", "", "owner", "*", "", "Update the business server for research recommendations"},
    {"campaign-drafts", "POST", "", "member", R"(*{"campaignWorkflow":{"communityTopics":false}})", R"({"scope":"community"})", "Update this business server before preparing standalone community drafts"},
    {"campaign-draft-schedules", "POST", "", "owner", R"(*{"campaignWorkflow":{"communityDraftCadence":false}})", kSchedule, ""},
    {"campaign-draft-schedules", "POST", "", "owner", R"(*{"campaignWorkflow":{"communityDraftCadence":false}})", R"({"community":{"languages":[{"startHour":9,"endHour":17}]}})", kCommunityCadence},
    {"campaign-draft-schedules", "POST", "", "owner", R"(*{"campaignWorkflow":{"communityDraftCadence":false}})", R"({"community":{"languages":[{"startHour":22,"endHour":6}]},"calendar":{}})", kCommunityCadence},
    {"campaign-draft-schedules", "POST", "", "owner", R"(*{"campaignWorkflow":{"communityDraftCadence":false}})", R"({"community":{"languages":[{"startHour":22.5,"endHour":6}]},"calendar":{}})", ""},
    {"campaign-draft-schedules", "POST", "", "owner", R"(*{"campaignWorkflow":{"communityDrafts":false}})", kSchedule, "Update this business server before changing community draft languages"},
    {"campaign-draft-schedules", "GET", "", "owner", R"(*{"campaignWorkflow":{"automaticDrafts":false}})", "", "Automatic draft preparation is unavailable on this business server"},
    {"campaign-draft-schedules", "PATCH", "s1", "owner", R"(*{"campaignWorkflow":{"communityDraftCadence":false}})", R"({"communityCadenceVersion":2})", "Update this business server before changing community preparation cadence"},
    {"campaign-performance-evidence", "POST", "", "owner", "*", "", "Campaign evidence is read-only"},
    {"campaign-performance-evidence", "GET", "", "viewer", R"(*{"campaignWorkflow":{"records":false}})", "", kCampaigns},
    {"campaign-products", "DELETE", "p1", "owner", "*", "", ""},
    {"campaign-products", "DELETE", "p1", "owner", R"(*{"campaignWorkflow":{"productDeletion":null}})", "", kCampaigns},
    {"campaigns", "DELETE", "c1", "owner", "*", "", kCampaigns},
    {"campaign-performance", "GET", "", "viewer", "*", "", ""},
    {"campaign-sources", "POST", "", "member", "*", "", ""},
    {"campaign-reviews", "PATCH", "r1", "member", "*", "", ""},
    {"campaign-posts", "GET", "", "owner", R"(*{"campaignWorkflow":{"records":"true"}})", "", kCampaigns},
    {"publishing-connections", "GET", "", "owner", "*", "", ""},
    // Media.
    {"media-source-productions", "GET", "", "owner", "*", "", "Saved-source production lookup is unavailable for this connection"},
    {"media-productions", "DELETE", "p1", "viewer", "*", "", "Video production is unavailable or read-only for this connection"},
    {"media-posts", "POST", "", "owner", R"(*{"mediaPublishingPlatforms":[]})", "", "Video publishing is unavailable or owner-only for this connection"},
    {"media-reviews", "PATCH", "r1", "member", "*", "", ""},
    {"media-presenters", "GET", "", "viewer", "*", "", ""},
    {"media-presenters", "POST", "", "member", R"(*{"canGeneratePresenters":false})", "", "Presenter operation is unavailable or requires the owner's permission"},
    {"media-presenters", "PATCH", "permissions", "owner", "*", "", ""},
    {"media-presenters", "GET", "p1", "owner", R"(*{"mediaPresenters":"true"})", "", "Presenter operation is unavailable or requires the owner's permission"},
    {"media-motion-projects", "PATCH", "m1", "member", "*", "", "Motion generation is unavailable or requires the business owner"},
    {"media-motion", "DELETE", "m1", "owner", "*", "", ""},
    {"media-providers", "PATCH", "", "member", "*", "", "Media provider settings are unavailable or require the business owner"},
    {"media-image-edits", "POST", "", "owner", "*", "", ""},
    {"media-storyboards", "DELETE", "s1", "member", "*", "", ""},
    {"media-projects", "DELETE", "p1", "owner", "*", "", "Video projects are unavailable or read-only for this connection"},
    {"media-renders", "DELETE", "r1", "owner", "*", "", "Video rendering is unavailable on this business server"},
    {"media-assets", "GET", "", "owner", R"(*{"mediaAssets":null})", "", "Media storage is unavailable on this business server"},
    {"media-chunks", "PATCH", "c1", "viewer", R"(*{"mediaAssets":false})", "", ""},
    // News, team and voice.
    {"news-scans", "POST", "", "member", "*", "", ""},
    {"news-scans", "POST", "", "member", R"(*{"newsWorkflow":{"scanning":false}})", "", kNews},
    {"news-schedule", "PATCH", "", "member", "*", "", kNews},
    {"news-articles", "PATCH", "a1", "owner", "*", "", ""},
    {"news-briefs", "DELETE", "b1", "member", "*", "", ""},
    {"news-briefs", "PATCH", "b1", "member", "*", "", "News briefs are unavailable or read-only for this connection"},
    {"news-briefs", "GET", "", "viewer", R"(*{"newsWorkflow":{"review":false}})", "", kNews},
    {"team-search", "POST", "q1", "viewer", "*", "", ""},
    {"team-reads", "POST", "", "owner", "*", "", "Team read tracking is unavailable for this connection"},
    {"team-activity", "POST", "", "owner", "*", "", "Team notifications are unavailable for this connection"},
    {"team-chats", "PATCH", "g1", "viewer", R"(*{"teamGroupManagement":false})", R"({"decision":"leave"})", ""},
    {"team-chats", "PATCH", "g1", "viewer", R"(*{"teamGroupLeaving":false})", R"({"decision":"leave"})", "Leaving groups requires a business server update"},
    {"team-chats", "PATCH", "g1", "member", R"(*{"teamGroupManagement":false})", R"({"decision":"stay"})", kChat},
    {"team-chats", "PATCH", "g1", "viewer", "*", R"({"name":"x"})", kChat},
    {"team-messages", "POST", "", "viewer", "*", "", kChat},
    {"team-people", "GET", "", "viewer", "*", "", ""},
    {"voice-settings", "PATCH", "", "owner", "*", "", ""},
    {"voice-settings", "PATCH", "catalog", "owner", "*", "", kVoice},
    {"voice-settings", "GET", "providers", "owner", "*", "", kVoice},
    {"voice-settings", "GET", "catalog", "viewer", "*", "", ""},
    {"voice-settings", "GET", "voices", "owner", "*", "", kVoice},
    {"primary-voice", "GET", "", "viewer", "*", "", "Company voice requires a business server update"},
    {"conversation-speech", "DELETE", "s1", "member", "*", "", ""},
    {"ai-settings", "PATCH", "", "owner", "*", "", ""},
    {"ai-settings", "GET", "", "member", "*", "", "Only the business owner can manage AI settings"},
    {"invitation-emails", "POST", "", "owner", "*", "", ""},
    {"invitation-emails", "GET", "", "member", "*", "", "Email invitations require a server update and configured email delivery"},
    // Core records and administration.
    {"contacts", "GET", "", "owner", "{}", "", kRecords},
    {"tasks", "GET", "", "viewer", "{}", "", ""},
    {"deals", "GET", "", "owner", "*", "", ""},
    {"activities", "POST", "", "member", "*", "", ""},
    {"conversations", "DELETE", "c1", "owner", "*", "", "Unsupported conversation operation"},
    {"task-actions", "POST", "t1", "viewer", "*", "", ""},
    {"invitations", "POST", "", "viewer", "{}", "", ""},
    {"members", "DELETE", "m1", "viewer", "{}", "", ""},
    {"devices", "DELETE", "d1", "viewer", "{}", "", ""},
    {"ownership", "PATCH", "", "", "{}", "", ""},
};

// Who may make each request, with capabilities that offer everything and no
// body: per method, the roles that pass without a record id and with one
// ("o" owner, "m" member, "v" viewer, "-" nobody), as "<no id>/<with id>".
// Every other role is refused on this computer. Every resource of the proxy
// has a row: a new resource cannot be added without saying who may use it.
struct RoleRow {
  // A resource may have several rows when particular ids are treated differently, as
  // voice-settings has for "providers", "catalog" and "x1". The half without an id is then tested
  // once per row, so it has to agree between those rows.
  const char* resource;
  // "x1" is used where an arbitrary id will do. A word such as "commit" or "permissions" is given
  // where the gate knows it: a viewer may read media-presenters with x1, but "permissions" can be
  // read by the owner alone.
  const char* id;  // the record id of the "with id" column
  // Read each of these four columns as two sets of role letters split by a slash. "omv/-" means
  // every role may make the request without an id and nobody with one; "-/o" means an id is
  // required and the role must be owner. The slash is mandatory, and the test stops on a row
  // without it.
  const char* get;
  const char* post;
  const char* patch;
  const char* del;
};

constexpr const char* kAll = "omv/omv";
// The dash is a placeholder that matches no role letter, so both halves expect a refusal for all
// three roles.
constexpr const char* kNone = "-/-";
constexpr const char* kOwner = "o/o";
constexpr const char* kWriters = "om/om";  // not viewer

// These expectations hold for requests without a body, so they can be stricter than a row in
// kGates. A member may post {"operation":"request"} to team-plugins there, yet the POST column
// here is "o/-" because without that operation the member is refused. For tasks, members and
// similar records every role passes, so on this side the role does not limit them.
const RoleRow kRoles[] = {
    // Server, agents and team deployment.
    {"server-monitor", "x1", "omv/-", kNone, kNone, kNone},
    {"server-updates", "x1", "o/-", "o/-", kNone, kNone},
    {"agent-runs", "x1", kAll, kWriters, kNone, kWriters},
    {"team-deployment", "x1", "omv/-", "o/-", "o/-", "o/-"},
    {"team-plugins", "x1", "omv/-", "o/-", kNone, kNone},
    // Products, design and pitch decks.
    {"product-direct-images", "x1", kAll, kOwner, kNone, kOwner},
    {"influencer-profiles", "x1", kAll, "o/-", "-/o", kNone},
    {"product-feature-ideas", "x1", "-/omv", kWriters, kNone, kNone},
    {"product-feature-coverage", "x1", "-/omv", kNone, kNone, kNone},
    {"design-projects", "x1", kAll, kWriters, kNone, kNone},
    {"design-files", "x1", kNone, "-/omv", kNone, kNone},
    {"pitch-decks", "x1", kAll, kWriters, kNone, kNone},
    {"pitch-deck-files", "x1", kNone, "-/omv", kNone, kNone},
    {"product-discovery", "x1", "-/omv", "om/-", kNone, kNone},
    // Business operations.
    {"facebook-comment-pilot", "x1", "omv/-", "o/-", kNone, kNone},
    {"shared-auto-ops", "x1", kAll, "o/-", kNone, kNone},
    {"accounting-actions", "x1", kNone, "-/o", kNone, kNone},
    {"project-files", "x1", kAll, kWriters, kNone, kNone},
    {"project-documents", "x1", kAll, kWriters, kWriters, kNone},
    {"document-actions", "x1", "-/omv", "-/omv", kNone, kNone},
    {"business-profile", "x1", kAll, kNone, kOwner, kNone},
    {"monetization-goals", "x1", kAll, kOwner, kOwner, kOwner},
    {"monetization-audits", "x1", kAll, kOwner, kOwner, kOwner},
    {"task-workflows", "x1", "-/omv", "-/o", kNone, kNone},
    {"task-actions", "x1", "-/omv", "-/omv", kNone, kNone},
    {"contact-import", "commit", kNone, "-/o", kNone, kNone},
    {"contact-import", "preview", kNone, "-/o", kNone, kNone},
    {"contact-export", "x1", "omv/-", kNone, kNone, kNone},
    {"objective-plans", "x1", kAll, kWriters, kOwner, kNone},
    {"calendar-entries", "x1", kAll, kWriters, kWriters, kNone},
    {"sales-prospects", "x1", kAll, kOwner, kOwner, kNone},
    {"sales-evidence", "x1", kAll, kOwner, kOwner, kNone},
    {"campaign-artifacts", "x1", kAll, kWriters, kOwner, kNone},
    {"crm-actions", "x1", kAll, kNone, kOwner, kNone},
    {"payment-alerts", "x1", kOwner, kNone, kOwner, kNone},
    {"payment-sources", "x1", kOwner, kNone, kNone, kNone},
    {"social-reach", "x1", "omv/-", "o/-", "o/-", kNone},
    {"publication-metrics", "x1", kAll, kOwner, kNone, kNone},
    {"outreach-drafts", "x1", kAll, kWriters, kWriters, kNone},
    {"website-deployments", "x1", kOwner, kOwner, kOwner, kNone},
    {"website-projects", "x1", kAll, kAll, kAll, kAll},
    {"youtube-authorization", "x1", kOwner, kOwner, kNone, kNone},
    {"auto-ops", "x1", kAll, kOwner, kOwner, kOwner},
    {"auto-ops-objectives", "x1", kAll, kOwner, kOwner, kOwner},
    // Support.
    {"support-mailbox-draft-policy", "x1", kOwner, kNone, kOwner, kNone},
    {"support-draft-jobs", "x1", kOwner, kOwner, kOwner, kNone},
    {"support-mailboxes", "x1", kOwner, kOwner, kOwner, kNone},
    {"support-cases", "x1", kOwner, kOwner, kOwner, kNone},
    // Accounting.
    {"accounting-bank-connections", "x1", "o/-", "o/-", "-/o", kNone},
    {"accounting-bank-inbox", "x1", "o/-", kNone, kNone, kNone},
    {"accounting-rules", "x1", "o/-", "o/-", "-/o", "-/o"},
    {"accounting-statements", "x1", "o/-", "o/-", "-/o", kNone},
    {"accounting-accounts", "x1", "o/-", "o/-", "-/o", "-/o"},
    {"accounting-transactions", "x1", "o/-", "o/-", "-/o", kNone},
    {"accounting-invoices", "x1", "o/-", "o/-", "-/o", kNone},
    {"accounting-journals", "x1", "o/-", "o/-", "-/o", kNone},
    {"accounting-reports", "x1", "o/-", "o/-", kNone, kNone},
    {"accounting-workflow", "x1", "o/-", "o/-", "-/o", kNone},
    // Community and editorial.
    {"community-reviews", "x1", kAll, kNone, kAll, kNone},
    {"community-welcomes", "x1", kAll, kAll, kAll, kNone},
    {"community-topics", "x1", kAll, kWriters, kWriters, kNone},
    {"community-topic-schedules", "x1", kAll, kOwner, kOwner, kNone},
    {"editorial-connections", "x1", kOwner, kOwner, kOwner, kNone},
    {"editorial-deliveries", "x1", kOwner, kOwner, kOwner, kNone},
    {"editorial-reminders", "x1", kAll, kNone, kAll, kNone},
    // Campaigns.
    {"campaign-recommendations", "x1", "-/omv", "-/o", kNone, kNone},
    {"campaign-drafts", "x1", kAll, kAll, kAll, kNone},
    {"campaign-draft-schedules", "x1", kAll, kAll, kAll, kNone},
    {"campaign-performance-evidence", "x1", kAll, kNone, kNone, kNone},
    {"campaign-performance", "x1", kAll, kAll, kAll, kNone},
    {"campaigns", "x1", kAll, kAll, kAll, kNone},
    {"campaign-products", "x1", kAll, kAll, kAll, "-/o"},
    {"campaign-sources", "x1", kAll, kAll, kAll, kNone},
    {"campaign-reviews", "x1", kAll, kAll, kAll, kNone},
    {"campaign-posts", "x1", kAll, kAll, kAll, kNone},
    {"publishing-connections", "x1", kAll, kAll, kAll, kNone},
    // Media.
    {"media-source-productions", "x1", "-/omv", kNone, kNone, kNone},
    {"media-productions", "x1", kAll, kWriters, kNone, kWriters},
    {"media-posts", "x1", kAll, kOwner, kOwner, kNone},
    {"media-reviews", "x1", kAll, kWriters, kWriters, kNone},
    {"media-presenters", "x1", kAll, kWriters, kWriters, kWriters},
    {"media-presenters", "permissions", "omv/o", "om/-", "om/o", "om/-"},
    {"media-motion-projects", "x1", kAll, kOwner, kOwner, kOwner},
    {"media-motion", "x1", kAll, kOwner, kOwner, kOwner},
    {"media-providers", "x1", kAll, kNone, kOwner, kNone},
    {"media-image-edits", "x1", kAll, kOwner, kNone, kOwner},
    {"media-storyboards", "x1", kAll, kWriters, kNone, kWriters},
    {"media-projects", "x1", kAll, kWriters, kWriters, kNone},
    {"media-renders", "x1", kAll, kAll, kAll, kNone},
    {"media-assets", "x1", kAll, kAll, kAll, kNone},
    {"media-chunks", "x1", kAll, kAll, kAll, kNone},
    // News, team and voice.
    {"news-briefs", "x1", kAll, kWriters, kNone, kWriters},
    {"news-schedule", "x1", kAll, kOwner, kOwner, kOwner},
    {"news-scans", "x1", kAll, kWriters, kWriters, kWriters},
    {"news-articles", "x1", kAll, kOwner, kOwner, kOwner},
    {"team-search", "x1", kNone, "-/omv", kNone, kNone},
    {"team-reads", "x1", kNone, "-/omv", kNone, kNone},
    {"team-activity", "x1", kAll, kNone, kNone, kNone},
    {"team-chats", "x1", kAll, kWriters, kWriters, kNone},
    {"team-messages", "x1", kAll, kWriters, kNone, kNone},
    {"team-people", "x1", kAll, kWriters, kNone, kNone},
    {"primary-voice", "x1", kWriters, kWriters, kNone, kWriters},
    {"conversation-speech", "x1", kWriters, kWriters, kNone, kWriters},
    {"voice-settings", "providers", "omv/-", kNone, kOwner, kNone},
    {"voice-settings", "catalog", kAll, kNone, "o/-", kNone},
    {"voice-settings", "x1", "omv/-", kNone, "o/-", kNone},
    {"ai-settings", "x1", "o/-", kNone, "o/-", kNone},
    {"invitation-emails", "x1", kOwner, kOwner, kOwner, kOwner},
    // Core records and administration.
    {"tasks", "x1", kAll, kAll, kAll, kAll},
    {"contacts", "x1", kAll, kAll, kAll, kAll},
    {"deals", "x1", kAll, kAll, kAll, kAll},
    {"activities", "x1", kAll, kAll, kAll, kAll},
    {"conversations", "x1", kAll, kAll, kAll, kNone},
    {"invitations", "x1", kAll, kAll, kAll, kAll},
    {"members", "x1", kAll, kAll, kAll, kAll},
    {"devices", "x1", kAll, kAll, kAll, kAll},
    {"ownership", "x1", kAll, kAll, kAll, kAll},
};

// Gives each test a saved connection named shop and a loopback host that serves the capability
// document and answers every other request with success. Since the host would accept anything, a
// refusal seen by a test comes from the proxy and not from the host.
class Proxy : public PilotTest {
 protected:
  // Started as a member so that its origin is known when SetUp builds the connection from it.
  LoopbackServer host{LoopbackServer::Scheme::Http};
  // The test's own copy of the saved connection. Changing it has no effect on the proxy until it
  // is saved again, because requests name the business and the proxy loads the stored connection.
  wp::Connection c;
  // Guards caps, which the host's handler reads while answering and the test body replaces between
  // requests.
  std::mutex mutex;
  // The document the host hands out. It is read afresh for each capability request, so a change
  // made with set_caps applies from the next read on.
  Json caps;

  void SetUp() override {
    // The base fixture goes first, because the lines after it use its helpers to write the
    // connection.
    PilotTest::SetUp();
    c = connection("shop", host.origin());
    save(c);
    // Written without the lock, which works because the route that reads it is registered only on
    // the next line. Later changes have to go through set_caps.
    caps = capabilities_for(c, "owner");
    host.route("GET", "/v1/workspaces/ws-1/capabilities", [this](const RecordedRequest& r) {
      // Answering 401 to a wrong bearer makes every test that gets past the gates also a check
      // that the capability read carries the session of the connection.
      if (r.header("authorization") != "Bearer session-1") return ScriptedReply::json(401, R"({"error":"no"})");
      std::lock_guard lock(mutex);
      return ScriptedReply::json(200, caps.dump());
    });
    // Answers whatever has no route of its own. A request that slips past a gate would succeed
    // here and be recorded, rather than fail for an unrelated reason.
    host.fallback([](const RecordedRequest&) { return ScriptedReply::json(200, R"({"ok":true})"); });
  }
  void set_caps(Json value) {
    // The value is swapped under the lock so that a handler never serializes a half-replaced
    // document.
    std::lock_guard lock(mutex);
    caps = std::move(value);
  }
  // The requests other than capability reads.
  std::vector<RecordedRequest> sent() {
    std::vector<RecordedRequest> out;
    // Capability reads are left out because a gate may need one before it can refuse. What remains
    // are the requests that a refusal must prevent. The host keeps its record for the whole test,
    // so the list grows and callers compare sizes.
    for (auto& r : host.requests())
      if (!r.path.ends_with("/capabilities")) out.push_back(r);
    return out;
  }
  // The smallest valid request: record id, body, request id and expected binding stay unset, and
  // each test adds what it is about. Business and workspace match the connection saved in SetUp.
  wp::ProxyRequest request(std::string resource, std::string method) {
    return wp::ProxyRequest{.business_id = "shop", .workspace_id = "ws-1", .resource = std::move(resource),
                            .method = std::move(method)};
  }
};

// Every row goes through pilot_request from end to end, so the capabilities travel over the
// loopback host as they would in use. The closing checks keep the table complete: a resource added
// to PROXY_RESOURCES without a row here fails the test.
TEST_F(Proxy, GateTableCoversEveryResourceAndRefusedRowsSendNothing) {
  std::set<std::string> covered;
  for (const GateCase& g : kGates) {
    // Names the row in a failure message; without it every row would report the same source line.
    SCOPED_TRACE(std::string(g.resource) + " " + g.method + " " + g.id + " " + g.role + " " + g.caps + " " + g.body);
    covered.insert(g.resource);
    Json document = capabilities_for(c, g.role);
    // Erasing is different from leaving an empty role, since a gate could treat a missing key and
    // an unknown role differently.
    if (!*g.role) document.erase("role");
    std::string_view caps_text = g.caps;
    // "*" alone leaves an empty text after the prefix is cut, so no patch is parsed. With
    // "*{\"accounting\":{\"currency\":\"EUR\"}}" the full offer is laid down first and then one
    // nested value is changed, with the rest of accounting kept. The order matters: update() after
    // the patch would put the original value back.
    if (caps_text.starts_with("*")) {
      document.update(everything());
      caps_text.remove_prefix(1);
    }
    if (!caps_text.empty()) document.merge_patch(Json::parse(caps_text));
    // Has to happen before the request, because the proxy judges by what the host reports and not
    // by this local document.
    set_caps(document);

    auto r = request(g.resource, g.method);
    if (*g.id) r.record_id = g.id;
    if (*g.body) r.body = Json::parse(g.body);
    // Requests of earlier rows are still in the record, so the row is judged by growth: one more
    // when it passes, none when it is refused.
    const std::size_t before = sent().size();
    auto answer = wp::pilot_request(r);
    auto after = sent();
    if (!*g.refusal) {
      // An ASSERT ends the whole table at the first row with the wrong outcome, because the checks
      // after it would read a result that does not exist.
      ASSERT_TRUE(answer) << answer.error();
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back().method, g.method);
      // The id is added as a further path segment, so campaign-products with p1 must arrive as
      // /v1/workspaces/ws-1/campaign-products/p1, and without an id there must be no trailing
      // slash.
      EXPECT_EQ(after.back().path, "/v1/workspaces/ws-1/" + std::string(g.resource) + (*g.id ? "/" + std::string(g.id) : ""));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), g.refusal);
      EXPECT_EQ(after.size(), before);
    }
  }
  // A set drops duplicates, so its size equals the list's size only when every name occurs once.
  EXPECT_EQ(std::set<std::string_view>(wp::PROXY_RESOURCES.begin(), wp::PROXY_RESOURCES.end()).size(),
            wp::PROXY_RESOURCES.size())
      << "a resource is listed twice";
  // covered is filled from kGates, so this direction finds resources without a row. A row for an
  // unknown resource is caught earlier, by its own expected outcome.
  for (std::string_view name : wp::PROXY_RESOURCES) EXPECT_TRUE(covered.count(std::string(name))) << name;
}

// Two requests that complement each other: a POST with body and key but no id, and a GET with an
// id but neither of the others.
TEST_F(Proxy, ForwardsMethodPathBearerBodyAndIdempotencyKey) {
  auto post = request("tasks", "POST");
  post.body = Json{{"title", "Call back"}};
  // The caller's request id is what the host receives as the idempotency key, unchanged. The GET
  // below sets none, and the test expects the header to be missing rather than invented.
  post.request_id = "req-1";
  ASSERT_TRUE(wp::pilot_request(post));
  auto get = request("tasks", "GET");
  get.record_id = "t-17";
  ASSERT_TRUE(wp::pilot_request(get));

  auto s = sent();
  // Stops here if the count is off, since the checks below index into the list.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].path, "/v1/workspaces/ws-1/tasks");
  EXPECT_EQ(s[0].header("authorization"), "Bearer session-1");
  EXPECT_EQ(s[0].header("idempotency-key"), "req-1");
  // Compares the start so that a charset parameter may follow. A missing header turns into an
  // empty string and fails the check instead of being dereferenced.
  EXPECT_TRUE(s[0].header("content-type").value_or("").starts_with("application/json"));
  // Parsed before comparing, so spacing and key order in the sent text do not matter. The extra
  // parentheses keep the macro from splitting the argument at the comma inside the braces.
  EXPECT_EQ(Json::parse(s[0].body), (Json{{"title", "Call back"}}));
  EXPECT_EQ(s[1].method, "GET");
  EXPECT_EQ(s[1].path, "/v1/workspaces/ws-1/tasks/t-17");
  EXPECT_FALSE(s[1].header("idempotency-key"));
}

// These checks can be decided from the request and the stored connection alone, so not even the
// capability document may be fetched.
TEST_F(Proxy, RefusesBeforeAskingTheHost) {
  const std::string compact = wp::connection_compact(c);
  // Differs from the saved connection in its name alone. Host and workspace still match, yet a
  // binding made from it has to be refused, which shows that the binding covers more than the
  // address.
  wp::Connection changed = c;
  changed.name = "Other";
  // Each edit spoils a valid tasks GET. Rows with two faults fix the order of the checks: ws-2
  // together with the capabilities resource must report the changed workspace, and a lowercase
  // "get" on capabilities gets that resource's own message. Names match exactly, so "Tasks" and
  // "tasks/" are both unsupported, and an id may not contain a slash or run to 101 characters. The
  // binding row with connection_file_text shows that the file form of the very same connection is
  // not accepted in place of the compact form.
  struct Case {
    std::function<void(wp::ProxyRequest&)> edit;
    const char* message;
  } cases[] = {
      {[](auto& r) { r.resource = "Tasks"; }, "Unsupported host operation"},
      {[](auto& r) { r.resource = "tasks/"; }, "Unsupported host operation"},
      {[](auto& r) { r.method = "PUT"; }, "Unsupported host operation"},
      {[](auto& r) { r.record_id = "a/b"; }, "Unsupported host operation"},
      {[](auto& r) { r.record_id = std::string(101, 'x'); }, "Unsupported host operation"},
      {[](auto& r) { r.workspace_id = "ws-2"; }, "Workspace changed; reopen this operation"},
      {[](auto& r) { r.workspace_id = "ws-2", r.resource = "capabilities"; }, "Workspace changed; reopen this operation"},
      {[&](auto& r) { r.expected_binding = wp::connection_file_text(c); }, "Business connection changed; reopen this operation"},
      {[&](auto& r) { r.expected_binding = wp::connection_compact(changed); }, "Business connection changed; reopen this operation"},
      {[](auto& r) { r.method = "get", r.resource = "capabilities"; }, "Unsupported capabilities operation"},
      {[](auto& r) { r.resource = "capabilities", r.record_id = "x"; }, "Unsupported capabilities operation"},
      {[](auto& r) { r.resource = "capabilities", r.body = Json::object(); }, "Unsupported capabilities operation"},
      {[](auto& r) { r.resource = "business-lifecycle", r.method = "POST"; }, "Unsupported business lifecycle operation"},
      {[](auto& r) { r.resource = "business-lifecycle", r.record_id = "x"; }, "Unsupported business lifecycle operation"},
      {[](auto& r) { r.business_id = "other"; }, "Connect this business to a test host first"},
  };
  for (const auto& k : cases) {
    // Built anew for each case, so one edit cannot carry over into the next.
    auto r = request("tasks", "GET");
    k.edit(r);
    auto answer = wp::pilot_request(r);
    ASSERT_FALSE(answer) << k.message;
    EXPECT_EQ(answer.error(), k.message);
  }
  // Looks at the full record instead of sent(), which would hide a capability read. It has to
  // stand before the request below, which does reach the host.
  EXPECT_TRUE(host.requests().empty());

  // The compact form itself passes.
  auto r = request("tasks", "GET");
  // The counterpart to the two refused bindings: the compact form of the unchanged connection is
  // accepted, so they failed because of their content and not because a binding was given.
  r.expected_binding = compact;
  EXPECT_TRUE(wp::pilot_request(r));
}

// The two resources handled apart from the gated ones. A capabilities request returns the host's
// document to the caller, and business-lifecycle goes out without asking for capabilities first.
TEST_F(Proxy, CapabilitiesAndLifecycle) {
  auto document = wp::pilot_request(request("capabilities", "GET"));
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ((*document)["role"], "owner");
  // The one request so far was the capability read itself, which sent() filters out; nothing else
  // may accompany it.
  EXPECT_TRUE(sent().empty());

  auto lifecycle = request("business-lifecycle", "DELETE");
  lifecycle.request_id = "end-1";
  ASSERT_TRUE(wp::pilot_request(lifecycle));
  // Counting the full record is what shows that no second capability read came before the DELETE;
  // sent() alone could not tell.
  ASSERT_EQ(host.requests().size(), 2u);  // the capabilities read above, then the lifecycle call alone
  auto s = sent();
  EXPECT_EQ(s[0].method, "DELETE");
  EXPECT_EQ(s[0].path, "/v1/workspaces/ws-1/business-lifecycle");
  EXPECT_EQ(s[0].header("idempotency-key"), "end-1");
}

// The proxy reshapes the host's reply to an invitation POST instead of passing it through as it
// does for tasks.
TEST_F(Proxy, InvitationsBecomePlainInvitations) {
  // Overrides the fallback for this path, because the reply needs the fields from which an
  // invitation is built.
  host.route("POST", "/v1/workspaces/ws-1/invitations",
             ScriptedReply::json(200, R"({"code":"abc","expiresAt":"2030-01-01","invitationId":"i-1"})"));
  auto plain = wp::pilot_request(request("invitations", "POST"));
  ASSERT_TRUE(plain) << plain.error();
  // code and expiresAt are taken over, invitationId is dropped, and endpoint and workspaceId are
  // added from the connection. With no invitation address set, the endpoint is the origin used to
  // reach the host. Comparing the whole object means an extra field would fail too.
  EXPECT_EQ(*plain, Json::parse(R"({"code":"abc","endpoint":")" + host.origin() +
                                R"(","expiresAt":"2030-01-01","workspaceId":"ws-1"})"));

  c.invitation_endpoint = "https://laptop.example.test";
  // Saving is the step that makes the new address visible to the proxy, which reads the stored
  // connection. The invitation must then name this address, although the request itself still goes
  // to the loopback origin.
  save(c);
  auto named = wp::pilot_request(request("invitations", "POST"));
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)["endpoint"], "https://laptop.example.test");
}

// Calls invitation_for directly, so the host is not involved and the changed connection does not
// have to be saved.
TEST_F(Proxy, CustomerHostsAnswerCheckedCustomerInvitations) {
  const std::string code = std::string(42, 'c') + "A";
  // The presence of customerBinding in the capabilities is what leads to a customer invitation
  // instead of the plain one of the test above.
  const Json caps = {{"customerBinding",
                      {{"accountId", kAccountA}, {"activationId", "act-1"}, {"serverFingerprint", std::string(64, 'f')},
                       {"serverEpoch", 7}, {"testMode", false}}}};
  c.invitation_endpoint = "https://laptop.example.test";
  // The invitation id has to be the SHA-256 of the code in hex, so a code and an id from different
  // invitations cannot be combined.
  auto invitation = wp::invitation_for(c, caps, {{"code", code}, {"invitationId", crypto::sha256_hex(code)}, {"expiresAt", "x"}});
  ASSERT_TRUE(invitation) << invitation.error();
  // The endpoint and workspace come from the connection, the code and id from the host's answer,
  // and the activation, fingerprint, epoch and test mode from the binding. Neither accountId nor
  // expiresAt appears in the result, and the exact comparison would catch either of them.
  EXPECT_EQ(*invitation, (Json{{"version", 2}, {"kind", "customer-account"}, {"authorityId", "korv-team"},
                               {"endpoint", "https://laptop.example.test"}, {"workspaceId", "ws-1"}, {"code", code},
                               {"invitationId", crypto::sha256_hex(code)}, {"activationId", "act-1"},
                               {"serverFingerprint", std::string(64, 'f')}, {"serverEpoch", 7}, {"testMode", false}}));
  // The code is the valid one from above and the id is a well-formed digest, but of another text,
  // so the refusal can come only from comparing the two.
  auto mismatch = wp::invitation_for(c, caps, {{"code", code}, {"invitationId", crypto::sha256_hex("other")}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "Customer invitation code does not match its identity");
}

// With the host gone, a read must not be served from local data and a write must not be queued or
// stored for later.
TEST_F(Proxy, StoppedHostUsesNoLocalFallback) {
  // Taken before the host stops, as the reference for the comparison after the failed requests.
  const std::string before = files::read_file(*wp::path("shop")).value();
  host.stop();
  // A read and a write are both tried, since a fallback could exist for one of them alone, and
  // both have to end in the same error.
  for (const char* method : {"GET", "POST"}) {
    auto answer = wp::pilot_request(request("tasks", method));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), wp::kHostUnavailable);
  }
  // The connection file must be unchanged byte for byte, so a failed request does not record its
  // failure there.
  EXPECT_EQ(files::read_file(*wp::path("shop")).value(), before);
  std::vector<std::string> entries;
  for (auto& e : std::filesystem::directory_iterator(pilots())) entries.push_back(e.path().filename().string());
  // Finding no file but the connection's own shows that no cache, queue or leftover temporary file
  // was written beside it.
  EXPECT_EQ(entries, std::vector<std::string>{"shop.json"});
}

// The connection is replaced after the POST has left but before its reply arrives. The proxy has
// to compare the connection again once the reply is in, because the answer belongs to a connection
// that is no longer the stored one.
TEST_F(Proxy, ConnectionReplacedWhileTheRequestStalls) {
  ScriptedReply slow = ScriptedReply::json(200, R"({"ok":true})");
  // Holds the reply back long enough for the other thread to write the new connection. Without the
  // delay the reply could win the race and the request would simply succeed.
  slow.delay = 600ms;
  host.route("POST", "/v1/workspaces/ws-1/tasks", slow);
  std::thread replace([&] {
    // Waiting for the second request makes sure the POST is already under way. Replacing the
    // connection earlier would test a change before sending instead. A failed ASSERT here leaves
    // just the lambda, so the main thread still gets its answer and joins.
    ASSERT_TRUE(host.wait_for_requests(2, 5s));  // capabilities, then the stalled POST
    wp::Connection next = c;
    // The device id alone makes it another connection; the host, the workspace and the business
    // stay the same.
    next.device_id = "device-2";
    ASSERT_TRUE(wp::write_connection("shop", next));
  });
  auto answer = wp::pilot_request(request("tasks", "POST"));
  // Joined before the first ASSERT, because a return from the test with the thread still joinable
  // would terminate the program.
  replace.join();
  ASSERT_FALSE(answer);
  // The host did answer 200, but that success must not be handed to the caller.
  EXPECT_EQ(answer.error(), "Business connection changed; reopen this operation");
  // One POST in total: the change is reported to the caller and the request is not repeated under
  // the new connection.
  EXPECT_EQ(sent().size(), 1u);
}

// Covers the command layer above the proxy: the payload's key names, its handling of null values,
// and the way each command is registered to run.
TEST_F(Proxy, CommandReadsItsKeys) {
  CommandTable table;
  wp::register_commands(table);
  FakeApp app;
  // Finds the command by name and runs its handler at once on the test's thread, whatever mode it
  // is registered with, then turns the outcome into text that can be parsed.
  auto call = [&](std::string name, std::string payload) -> Result<std::string> {
    IpcCall ipc{.command = name, .payload = std::move(payload)};
    CallArgs args(ipc, app);
    return json_of(table.find(name)->run(args));
  };
  // An explicit null for recordId and expectedBinding has to count as not given. If null were
  // taken as a value, the request could not pass the id and binding checks in the proxy.
  auto answer = call("workspace_pilot_request",
                     R"({"businessId":"shop","workspaceId":"ws-1","resource":"tasks","method":"POST",)"
                     R"("recordId":null,"body":{"title":"x"},"requestId":"k-1","expectedBinding":null})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(Json::parse(*answer), (Json{{"ok", true}}));
  // Shows that the camel-case requestId in the payload reaches the host as the idempotency key; a
  // misspelled key would leave the header out.
  EXPECT_EQ(sent().at(0).header("idempotency-key"), "k-1");

  // Pins the registered mode of the commands. team_store_get belongs with the asynchronous ones,
  // although the commands that add, remove and switch in the same store are synchronous.
  for (const char* name : {"workspace_pilot_request", "workspace_pilot_check", "workspace_pilot_invitation_address",
                           "team_store_get"})
    EXPECT_EQ(table.find(name)->mode, CommandMode::Async) << name;
  // For these three the place is pinned along with the mode, so moving their bodies onto the
  // window's thread would fail here.
  for (const char* name : {"team_store_add", "team_store_remove", "team_store_switch"}) {
    EXPECT_EQ(table.find(name)->mode, CommandMode::Sync) << name;
    EXPECT_TRUE(table.find(name)->place == BodyPlace::OffWindow) << name;
  }
}

// Every role and method of every resource, from the table above: what a
// gate refuses fails through the proxy and never reaches the host; the rest
// passes the gates.
TEST_F(Proxy, EachRoleAndMethodOfEveryResourcePassesOrStaysOnThisComputer) {
  // A separate record that can be emptied after each request. The fixture's list grows for the
  // whole test and would have to be copied and filtered for each combination of row, role, method
  // and id.
  std::mutex reached_mutex;
  std::vector<std::string> reached;  // what the host got besides capability reads
  // Replaces the fallback from SetUp. Capability reads keep their own route and so are not
  // recorded here. The handler refers to locals of this test, so the host must not be asked for
  // anything after the body ends.
  host.fallback([&](const RecordedRequest& r) {
    std::lock_guard lock(reached_mutex);
    reached.push_back(r.method + " " + r.path);
    return ScriptedReply::json(200, R"({"ok":true})");
  });
  auto take_reached = [&] {
    std::lock_guard lock(reached_mutex);
    // Hands over the record and leaves an empty one behind, so a stray request is blamed on the
    // combination that caused it and not on the ones after it.
    return std::exchange(reached, {});
  };

  std::set<std::string_view> rowed;
  // Checks the table in both directions before using it: every row has to name a known resource,
  // and every known resource needs a row.
  for (const RoleRow& row : kRoles) {
    EXPECT_TRUE(wp::is_proxy_resource(row.resource)) << row.resource;
    rowed.insert(row.resource);
  }
  for (std::string_view name : wp::PROXY_RESOURCES) EXPECT_TRUE(rowed.count(name)) << name << " has no role row";

  for (const RoleRow& row : kRoles) {
    for (const char* role : {"owner", "member", "viewer"}) {
      Json document = capabilities_for(c, role);
      document.update(everything());
      // Once per role is enough, since the document does not depend on the method or the id.
      set_caps(document);
      const std::pair<const char*, const char*> columns[] = {
          {"GET", row.get}, {"POST", row.post}, {"PATCH", row.patch}, {"DELETE", row.del}};
      for (const auto& [method, allowed] : columns) {
        const std::string_view column = allowed;
        const auto slash = column.find('/');
        // A row without a slash would otherwise be split into nonsense: npos plus one wraps to
        // zero, and the whole text would count as the half with an id.
        ASSERT_NE(slash, std::string_view::npos) << row.resource;
        for (const bool with_id : {false, true}) {
          // For "om/-" this gives "om" without an id and "-" with one.
          const std::string_view roles = with_id ? column.substr(slash + 1) : column.substr(0, slash);
          // The first letters of owner, member and viewer differ, so one character identifies the
          // role; the dash matches none of them.
          const bool passes = roles.find(role[0]) != std::string_view::npos;
          const std::string what = std::string(row.resource) + " " + method + (with_id ? " with id " + std::string(row.id) : " without id") +
                                   " by " + role;
          const std::optional<std::string> id = with_id ? std::optional<std::string>(row.id) : std::nullopt;
          if (passes) {
            // The gates alone: forwarding what passes is shown above.
            const std::optional<Json> no_body;
            // The gates get the same document the host would serve, so no network is needed for
            // combinations that pass. The body is passed as unset, which is why the table
            // describes requests without one.
            auto gate = wp::apply_gates({row.resource, method, id, no_body, document});
            EXPECT_TRUE(gate) << what << " was refused: " << error_of(gate);
            continue;
          }
          // Refusals take the full route through the proxy, because the claim under test is that
          // nothing arrives at the host, and calling the gates alone could not show that.
          auto r = request(row.resource, method);
          r.record_id = id;
          auto answer = wp::pilot_request(r);
          EXPECT_FALSE(answer) << what << " passed the gates";
          // Emptying the record here, even if the check fails, lets the next combination start
          // from zero.
          EXPECT_TRUE(take_reached().empty()) << what << " reached the host";
        }
      }
    }
  }
}

}  // namespace
}  // namespace korv::test
