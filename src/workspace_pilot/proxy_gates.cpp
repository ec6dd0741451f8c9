#include "workspace_pilot/proxy_gates.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "workspace_pilot/access.hpp"

namespace korv::workspace_pilot {

const std::array<std::string_view, kProxyResourceCount> PROXY_RESOURCES = {
    // server and agents
    "server-monitor", "server-updates", "agent-runs",
    // products, design and pitch decks
    "product-direct-images", "influencer-profiles", "product-feature-ideas", "product-feature-coverage",
    "design-projects", "design-files", "pitch-decks", "pitch-deck-files", "product-discovery",
    // business operations
    "facebook-comment-pilot", "shared-auto-ops", "accounting-actions", "project-files", "document-actions",
    "team-deployment", "team-plugins", "business-profile", "monetization-goals", "monetization-audits",
    "task-workflows", "contact-import", "contact-export", "objective-plans", "calendar-entries", "sales-prospects",
    "campaign-artifacts", "crm-actions", "payment-alerts", "payment-sources", "sales-evidence", "project-documents",
    "social-reach", "publication-metrics",
    // accounting
    "accounting-bank-connections", "accounting-bank-inbox", "accounting-rules", "accounting-statements",
    "accounting-accounts", "accounting-transactions", "accounting-invoices", "accounting-journals",
    "accounting-reports", "accounting-workflow",
    // community and editorial
    "community-topic-schedules", "community-topics", "community-reviews", "community-welcomes",
    "editorial-connections", "editorial-deliveries", "editorial-reminders",
    // website, support and outreach
    "website-deployments", "website-projects", "support-mailbox-draft-policy", "support-draft-jobs",
    "support-mailboxes", "support-cases", "outreach-drafts", "youtube-authorization",
    // Auto Ops
    "auto-ops", "auto-ops-objectives",
    // media
    "media-source-productions", "media-productions", "media-posts", "media-reviews", "media-motion-projects",
    "media-presenters", "media-motion", "media-providers", "media-image-edits", "media-storyboards",
    "media-projects",
    // voice
    "primary-voice", "conversation-speech",
    // news
    "news-briefs", "news-schedule", "news-scans", "news-articles",
    // team
    "team-search", "team-activity", "team-reads", "team-chats", "team-messages", "team-people", "voice-settings",
    // media storage
    "media-renders", "media-assets", "media-chunks",
    // campaigns
    "campaign-draft-schedules", "campaign-performance-evidence", "campaign-recommendations", "campaign-performance",
    "campaigns", "campaign-products", "campaign-sources", "campaign-reviews", "campaign-posts", "campaign-drafts",
    "publishing-connections",
    // core records and administration
    "tasks", "contacts", "deals", "activities", "conversations", "task-actions", "ai-settings", "invitation-emails",
    "invitations", "members", "devices", "ownership"};

bool is_proxy_resource(std::string_view resource) {
  return std::find(PROXY_RESOURCES.begin(), PROXY_RESOURCES.end(), resource) != PROXY_RESOURCES.end();
}

namespace {

const Json kNull;

// The terms the rows are written in, over one request.
struct Q {
  const GateRequest& r;

  const Json& cap(std::string_view key) const { return entry(r.capabilities, key); }
  const Json& cap(std::string_view parent, std::string_view key) const { return entry(cap(parent), key); }
  static const Json& entry(const Json& object, std::string_view key) {
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
  }
  static bool is_flag(const Json& v) { return v.is_boolean() && v.get<bool>(); }
  // The integer 1 exactly: 1.0, 2, true and "1" are not levels.
  static bool is_level(const Json& v) {
    return (v.is_number_unsigned() && v.get<std::uint64_t>() == 1) ||
           (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 1);
  }

  bool flag(std::string_view k) const { return is_flag(cap(k)); }
  bool flag(std::string_view parent, std::string_view k) const { return is_flag(cap(parent, k)); }
  bool level(std::string_view k) const { return is_level(cap(k)); }
  bool level(std::string_view parent, std::string_view k) const { return is_level(cap(parent, k)); }

  bool role_is(std::string_view role) const {
    const Json& v = cap("role");
    return v.is_string() && v.get_ref<const std::string&>() == role;
  }
  bool owner() const { return role_is("owner"); }
  bool member() const { return role_is("member"); }
  bool viewer() const { return role_is("viewer"); }
  bool not_viewer() const { return !viewer(); }

  bool is(std::string_view method) const { return r.method == method; }
  bool get() const { return is("GET"); }
  bool post() const { return is("POST"); }
  bool patch() const { return is("PATCH"); }
  bool del() const { return is("DELETE"); }
  bool id() const { return r.record_id.has_value(); }
  bool id_is(std::string_view v) const { return r.record_id && *r.record_id == v; }
  bool resource(std::string_view name) const { return r.resource == name; }

  const Json& body_value() const { return r.body ? *r.body : kNull; }
  bool body(std::string_view k) const { return body_value().is_object() && body_value().contains(k); }
  bool body(std::string_view parent, std::string_view k) const {
    const Json& p = entry(body_value(), parent);
    return p.is_object() && p.contains(k);
  }
  bool body_text(std::string_view k, std::string_view v) const {
    const Json& e = entry(body_value(), k);
    return e.is_string() && e.get_ref<const std::string&>() == v;
  }
};

using Test = bool (*)(const Q&);

struct Row {
  std::vector<std::string_view> resources;
  Test needs = nullptr;    // none: nothing needed
  Test allowed = nullptr;  // none: no limit on methods, ids or roles
  std::string_view message;
  // A request for which a refusal by the Allowed column reads differently.
  Test special = nullptr;
  std::string_view special_message = {};
};

#define WHEN(expr) [](const Q& q) -> bool { return expr; }

// A whole number in a language window (fractional hours never count).
bool whole(const Json& v) {
  if (v.is_number_integer()) return true;
  return v.is_number_float() && std::isfinite(v.get<double>()) && std::trunc(v.get<double>()) == v.get<double>();
}
double number(const Json& v) { return v.get<double>(); }

bool overnight_window(const Q& q) {
  const Json& languages = Q::entry(Q::entry(q.body_value(), "community"), "languages");
  if (!languages.is_array()) return false;
  return std::any_of(languages.begin(), languages.end(), [](const Json& item) {
    const Json& start = Q::entry(item, "startHour");
    const Json& end = Q::entry(item, "endHour");
    return whole(start) && whole(end) && number(start) > number(end);
  });
}

bool community_needs_cadence(const Q& q) {
  const Json& community = Q::entry(q.body_value(), "community");
  if (community.is_null()) return false;
  return Q::entry(q.body_value(), "calendar").is_null() || overnight_window(q);
}

bool accounting_base(const Q& q) {
  const Json& currency = q.cap("accounting", "currency");
  return q.level("accounting", "version") && q.flag("accounting", "ownerOnly") && currency.is_string() &&
         currency.get_ref<const std::string&>() == "USD";
}

bool accounting_own_flag(const Q& q) {
  constexpr std::string_view prefix = "accounting-";
  return q.flag("accounting", q.r.resource.substr(prefix.size()));
}

bool is_leaving(const Q& q) { return q.patch() && q.body_text("decision", "leave"); }

bool area_listed(const Q& q) {
  const Json& areas = q.cap("areas");
  if (!areas.is_array()) return false;
  return std::any_of(areas.begin(), areas.end(), [&](const Json& a) {
    return a.is_string() && a.get_ref<const std::string&>() == q.r.resource;
  });
}

bool presenter_rule(const Q& q) {
  const Json& role = q.cap("role");
  return presenter_access::allowed(role.is_string() ? role.get_ref<const std::string&>() : std::string_view{},
                                   q.flag("mediaPresenters"), q.flag("canGeneratePresenters"),
                                   q.flag("mediaPresenterPermissions"), q.r.method, q.r.record_id);
}

const std::vector<std::string_view> kOtherAccounting = {
    "accounting-rules",        "accounting-statements", "accounting-accounts", "accounting-transactions",
    "accounting-invoices",     "accounting-journals",   "accounting-reports",  "accounting-workflow"};
const std::vector<std::string_view> kCampaignRecords = {
    "campaigns",          "campaign-posts",       "campaign-drafts",
    "campaign-sources",   "campaign-reviews",     "campaign-products",
    "campaign-performance", "campaign-performance-evidence", "campaign-draft-schedules",
    "publishing-connections"};

constexpr std::string_view kAccountingUpdate =
    "Update this business server for accounting rules, reconciliation or date-filtered reports";

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Server, agents and team deployment.
      {{"server-monitor"}, WHEN(q.level("serverMonitor")), WHEN(q.get() && !q.id()),
       "Server monitor requires the updated server and read-only access"},
      {{"server-updates"}, WHEN(q.flag("serverUpdates") && q.owner()), WHEN((q.get() || q.post()) && !q.id()),
       "Server updates require the updated server and its owner"},
      {{"agent-runs"}, WHEN(q.level("agentExecution")), WHEN(q.get() || ((q.post() || q.del()) && q.not_viewer())),
       "Agent execution requires the updated business server and write permission"},
      {{"team-deployment"}, WHEN(q.flag("teamDeployment")),
       WHEN(!q.id() && (q.get() || ((q.post() || q.del()) && q.owner()) ||
                        (q.patch() && q.owner() && q.flag("teamAgentEditing")))),
       "Team deployment requires the updated server and its owner"},
      {{"team-deployment"}, WHEN(!(q.post() && q.body("agent")) || q.flag("teamAgentManagement")), nullptr,
       "Update this business server before managing agents"},
      {{"team-plugins"}, WHEN(q.flag("teamPlugins") && !q.id()),
       WHEN(q.get() || (q.post() && (q.owner() || (q.member() && q.body_text("operation", "request"))))),
       "Update the business server for Team plugins", WHEN(q.post()),
       "Only the business owner can manage Team plugins"},

      // Products, design and pitch decks.
      {{"product-direct-images"}, WHEN(q.flag("productDirectImages")),
       WHEN(q.get() || ((q.post() || q.del()) && q.owner())),
       "Direct Images generation requires the business owner and an updated server"},
      {{"influencer-profiles"}, WHEN(q.level("campaignWorkflow", "influencerProfiles")),
       WHEN(q.get() || (q.post() && !q.id() && q.owner()) || (q.patch() && q.id() && q.owner())),
       "Influencer profile operation is unavailable"},
      {{"product-feature-ideas"}, WHEN(q.flag("productFeatureIdeas")),
       WHEN((q.get() && q.id()) || (q.post() && q.not_viewer())),
       "Update the business server for product feature ideas", WHEN(q.viewer() && q.post()),
       "Your access allows viewing feature ideas"},
      {{"product-feature-coverage"}, WHEN(q.flag("productFeatureIdeas")), WHEN(q.get() && q.id()),
       "Update the business server for product feature ideas"},
      {{"design-projects"}, WHEN(q.flag("designStudio")), WHEN(q.get() || (q.post() && q.not_viewer())),
       "Update the business server for Design Studio", WHEN(q.viewer() && q.post()),
       "Your access allows viewing saved designs"},
      {{"design-files"}, WHEN(q.flag("designStudio")), WHEN(q.post() && q.id()),
       "Update the business server for Design Studio"},
      {{"pitch-decks"}, WHEN(q.flag("pitchDecks")), WHEN(q.get() || (q.post() && q.not_viewer())),
       "Update the business server for Pitch Deck Studio", WHEN(q.viewer() && q.post()),
       "Your access allows viewing saved decks"},
      {{"pitch-deck-files"}, WHEN(q.flag("pitchDecks")), WHEN(q.post() && q.id()),
       "Update the business server for Pitch Deck Studio"},
      {{"product-discovery"}, WHEN(q.flag("productDiscovery")),
       WHEN((q.get() && q.id()) || (q.post() && !q.id() && q.not_viewer())),
       "Update the business server for product feature discovery", WHEN(q.viewer() && q.post()),
       "Your access allows viewing product features"},

      // Business operations.
      {{"facebook-comment-pilot"}, WHEN(!q.id() && (q.get() || q.post()) && q.level("facebookCommentPilot")),
       WHEN(q.get() || (q.post() && q.owner())),
       "Update the business server for the Facebook Comment-to-Link pilot; no local fallback was used",
       WHEN(q.post() && !q.owner()), "Only the owner can manage the Facebook pilot"},
      {{"shared-auto-ops"},
       WHEN((((q.get() || q.post()) && !q.id()) || (q.get() && q.id())) && q.level("sharedObjectiveOps")),
       WHEN(q.get() || (q.post() && q.owner())), "Update the business server for shared Auto Ops objectives",
       WHEN(q.post() && !q.owner()), "Only the owner can manage Auto Ops objectives"},
      {{"accounting-actions"}, WHEN(q.flag("accountingActionApprovals") && q.owner()), WHEN(q.post() && q.id()),
       "Only the owner can review an accounting proposal"},
      {{"project-files"}, WHEN(q.flag("projectFiles")), WHEN(q.get() || (q.post() && q.not_viewer())),
       "Shared project files are unavailable or read-only for this connection"},
      {{"project-documents"}, WHEN(q.flag("projectDocuments")),
       WHEN(q.get() || ((q.post() || q.patch()) && q.not_viewer())),
       "Shared project documents are unavailable or read-only for this connection"},
      {{"document-actions"}, WHEN(q.flag("documentActionApprovals") && q.id()), WHEN(q.get() || q.post()),
       "Document review is unavailable on this business server"},
      {{"business-profile"}, WHEN(q.flag("businessProfile")), WHEN(q.get() || (q.patch() && q.owner())),
       "Business Details changes require the server owner"},
      {{"monetization-goals", "monetization-audits"}, WHEN(q.flag("monetizationGoals")),
       WHEN(q.get() || q.owner()), "Monetization trackers require a supported server and owner access for changes"},
      {{"task-workflows"}, WHEN(q.flag("taskWorkflows") && q.id()), WHEN(q.get() || (q.post() && q.owner())),
       "Task assignments require a supported server and owner approval"},
      {{"task-actions"}, WHEN(q.flag("taskActionApprovals") && q.id()), WHEN(q.get() || q.post()),
       "Task actions are unavailable on this business server"},
      {{"contact-import"}, WHEN(q.flag("contactImportExport")),
       WHEN(q.post() && q.owner() && (q.id_is("commit") || q.id_is("preview"))),
       "Contact transfer requires supported business access and owner import review"},
      {{"contact-export"}, WHEN(q.flag("contactImportExport")), WHEN(q.get() && !q.id()),
       "Contact transfer requires supported business access and owner import review"},
      {{"objective-plans"}, WHEN(q.flag("objectiveWorkPlans")),
       WHEN(q.get() || (q.post() && q.not_viewer()) || (q.patch() && q.owner())),
       "Shared work plans require owner execution approval"},
      {{"calendar-entries"}, WHEN(q.flag("calendarEntries")),
       WHEN(q.get() || ((q.post() || q.patch()) && q.not_viewer())), "Shared calendar requires supported server access"},
      {{"sales-prospects"}, WHEN(q.flag("salesProspects")),
       WHEN(q.get() || (q.patch() && q.owner()) ||
            (q.post() && q.owner() &&
             (q.body_text("kind", "podcast") ? q.flag("podcastProspectCollection") : q.flag("salesProspectCollection")))),
       "Prospect discovery requires a supported server and owner access"},
      {{"sales-evidence"}, WHEN(q.flag("salesEvidence")),
       WHEN(q.get() || (q.patch() && q.owner()) || (q.post() && q.owner() && q.flag("salesEvidenceCollection"))),
       "Sales evidence requires a supported server; only the owner can collect or acknowledge it"},
      {{"campaign-artifacts"}, WHEN(q.flag("campaignArtifacts")),
       WHEN(q.get() || (q.post() && q.not_viewer()) || (q.patch() && q.owner())),
       "Campaign documents require a supported server and owner review"},
      {{"crm-actions"}, WHEN(q.flag("crmActionApprovals")), WHEN(q.get() || (q.patch() && q.owner())),
       "CRM proposals require a supported server and owner approval"},
      {{"payment-alerts"}, WHEN(q.flag("paymentAlerts") && q.owner()), WHEN(q.get() || q.patch()),
       "Payment alerts require the owner and a supported server"},
      {{"payment-sources"}, WHEN(q.flag("paymentAlerts") && q.owner()), WHEN(q.get()),
       "Payment alerts require the owner and a supported server"},
      {{"social-reach"}, WHEN(q.flag("socialReach") && !q.id()),
       WHEN(q.get() || (q.patch() && q.owner()) || (q.post() && q.owner() && q.flag("socialReachRefresh"))),
       "Shared Social Reach requires a supported server; only the owner can edit it"},
      {{"publication-metrics"}, WHEN(q.flag("publicationMetrics")), WHEN(q.get() || (q.post() && q.owner())),
       "Platform measurements require a supported server; only the owner can refresh them"},
      {{"outreach-drafts"}, WHEN(q.flag("outreachDrafts")),
       WHEN(q.get() || ((q.post() || q.patch()) && q.not_viewer())),
       "Outreach drafts are unavailable or read-only for this connection"},
      {{"website-deployments"}, WHEN(q.flag("websiteDeployments") && q.owner()),
       WHEN(q.get() || q.post() || q.patch()),
       "Website deployment requires owner access and an explicitly configured server"},
      {{"website-projects"}, WHEN(q.flag("websiteProjects")), nullptr,
       "Shared Website Studio is unavailable on this business server"},
      {{"youtube-authorization"}, WHEN(q.cap("youtubeAuthorization", "redirectUri").is_string() && q.owner()),
       WHEN(q.get() || q.post()), "YouTube connection is unavailable or owner-only for this server"},
      {{"auto-ops", "auto-ops-objectives"}, WHEN(q.flag("autoOps", "routines")), WHEN(q.get() || q.owner()),
       "Auto Ops is unavailable or read-only for this connection"},

      // Support.
      {{"support-mailbox-draft-policy"}, WHEN(q.flag("supportMailboxAutoDrafts") && q.owner()),
       WHEN(q.get() || q.patch()), "Automatic mailbox drafts require owner access and an updated server"},
      {{"support-draft-jobs"}, WHEN(q.flag("supportDrafts") && q.owner()), WHEN(q.get() || q.post() || q.patch()),
       "Shared support drafting requires owner access and an updated server"},
      {{"support-mailboxes"}, WHEN(q.flag("supportMailbox") && q.owner()), WHEN(q.get() || q.post() || q.patch()),
       "Shared support mailbox requires owner access and an updated server"},
      {{"support-cases"}, WHEN(q.flag("supportCases") && q.owner()), WHEN(q.get() || q.post() || q.patch()),
       "Shared support cases require owner access and an updated server"},

      // Accounting: the gate, the resource's extra rule, then the methods.
      {{"accounting-bank-connections", "accounting-bank-inbox"},
       WHEN(accounting_base(q) && q.flag("accounting", "bankConnections") && q.level("accounting", "plaidSandbox") &&
            q.level("accounting", "bankInbox") && q.owner()),
       nullptr, "Sandbox bank imports require an updated business server and owner access"},
      {{"accounting-bank-inbox"}, nullptr, WHEN(q.get() && !q.id()), "Unsupported bank import operation"},
      {{"accounting-bank-connections"}, nullptr, WHEN(((q.get() || q.post()) && !q.id()) || (q.patch() && q.id())),
       "Unsupported bank import operation"},
      {kOtherAccounting, WHEN(accounting_base(q) && accounting_own_flag(q) && q.owner()), nullptr,
       "Accounting requires an updated business server and business owner access; no local fallback was used"},
      {{"accounting-rules"}, WHEN(q.level("accounting", "categoryRules")), nullptr, kAccountingUpdate},
      {{"accounting-statements"}, WHEN(q.level("accounting", "reconciliation")), nullptr, kAccountingUpdate},
      {{"accounting-reports"}, WHEN(!q.post() || q.level("accounting", "reportFilters")), nullptr, kAccountingUpdate},
      {{"accounting-transactions"},
       WHEN(!(q.body("data", "ruleId") || q.body("data", "ruleVersion")) || q.level("accounting", "categoryRules")),
       nullptr, "Update this business server before applying accounting category rules"},
      {kOtherAccounting, nullptr,
       WHEN(((q.get() || q.post()) && !q.id()) || (q.patch() && q.id() && !q.resource("accounting-reports")) ||
            (q.del() && q.id() && (q.resource("accounting-rules") || q.resource("accounting-accounts")))),
       "Unsupported accounting operation"},

      // Community and editorial.
      {{"community-reviews"}, WHEN(q.flag("communityReviews")), WHEN(q.get() || q.patch()),
       "Community reviews are unavailable on this business server"},
      {{"community-welcomes"}, WHEN(q.flag("communityWelcomes")), WHEN(q.get() || q.post() || q.patch()),
       "Community welcomes are unavailable on this business server"},
      {{"community-welcomes"}, WHEN(!q.body("replies", "publicStyle") || q.level("communityPublicHostStyle")),
       nullptr, "Update this business server before changing public host style"},
      {{"community-topics"}, WHEN(q.flag("campaignWorkflow", "communityTopics")),
       WHEN(q.get() || ((q.post() || q.patch()) && q.not_viewer())),
       "Community topics are unavailable or read-only on this business server"},
      {{"community-topics"},
       WHEN(!q.body("composition") || q.level("campaignWorkflow", "communityTopicComposition")), nullptr,
       "Update this business server before changing community content mixes"},
      {{"community-topic-schedules"}, WHEN(q.level("campaignWorkflow", "communityTopicScheduling")),
       WHEN(q.get() || ((q.post() || q.patch()) && q.owner())),
       "Recurring community topic preparation is unavailable or owner-only on this business server"},
      {{"editorial-connections", "editorial-deliveries"},
       WHEN(q.flag("campaignWorkflow", "editorialDelivery") && q.owner()), WHEN(q.get() || q.post() || q.patch()),
       "Email delivery requires owner access and an updated business server"},
      {{"editorial-reminders"}, WHEN(q.flag("campaignWorkflow", "editorialReminders")), WHEN(q.get() || q.patch()),
       "Editorial reminders are unavailable on this business server"},

      // Campaigns: each resource's own rows, then the records gate.
      {{"campaign-recommendations"}, WHEN(q.level("campaignWorkflow", "researchRecommendations") && q.id()),
       WHEN(q.get() || (q.post() && q.owner())), "Update the business server for research recommendations",
       WHEN(q.post() && !q.owner()), "Only the owner can decide research recommendations"},
      {{"campaign-drafts"}, WHEN(!q.body("scope") || q.flag("campaignWorkflow", "communityTopics")), nullptr,
       "Update this business server before preparing standalone community drafts"},
      {{"campaign-draft-schedules"}, WHEN(q.flag("campaignWorkflow", "automaticDrafts")), nullptr,
       "Automatic draft preparation is unavailable on this business server"},
      {{"campaign-draft-schedules"}, WHEN(!q.body("community") || q.flag("campaignWorkflow", "communityDrafts")),
       nullptr, "Update this business server before changing community draft languages"},
      {{"campaign-draft-schedules"},
       WHEN(!q.body("communityCadenceVersion") || q.flag("campaignWorkflow", "communityDraftCadence")), nullptr,
       "Update this business server before changing community preparation cadence"},
      {{"campaign-draft-schedules"},
       WHEN(!community_needs_cadence(q) || q.flag("campaignWorkflow", "communityDraftCadence")), nullptr,
       "Update this business server before using interval or overnight community preparation"},
      {{"campaign-performance-evidence"}, nullptr, WHEN(q.get()), "Campaign evidence is read-only"},
      {kCampaignRecords, WHEN(q.flag("campaignWorkflow", "records")),
       WHEN(q.get() || q.post() || q.patch() ||
            (q.del() && q.resource("campaign-products") && q.id() && q.owner() &&
             q.level("campaignWorkflow", "productDeletion"))),
       "Campaign workflows are unavailable on this business server"},

      // Media.
      {{"media-source-productions"}, WHEN(q.flag("mediaProductionSourceLookup")), WHEN(q.get() && q.id()),
       "Saved-source production lookup is unavailable for this connection"},
      {{"media-productions"}, WHEN(q.flag("mediaProduction")),
       WHEN(q.get() || ((q.post() || q.del()) && q.not_viewer())),
       "Video production is unavailable or read-only for this connection"},
      {{"media-posts"}, WHEN(q.cap("mediaPublishingPlatforms").is_array() && !q.cap("mediaPublishingPlatforms").empty()),
       WHEN(q.get() || ((q.post() || q.patch()) && q.owner())),
       "Video publishing is unavailable or owner-only for this connection"},
      {{"media-reviews"}, WHEN(q.flag("mediaReviews")), WHEN(q.get() || ((q.post() || q.patch()) && q.not_viewer())),
       "Video reviews are unavailable or read-only for this connection"},
      {{"media-presenters"}, WHEN(presenter_rule(q)), nullptr,
       "Presenter operation is unavailable or requires the owner's permission"},
      {{"media-motion-projects"}, WHEN(q.flag("mediaMotionProjects")),
       WHEN(q.get() || ((q.post() || q.patch() || q.del()) && q.owner())),
       "Motion generation is unavailable or requires the business owner"},
      {{"media-motion"}, WHEN(q.flag("mediaMotion")), WHEN(q.get() || ((q.post() || q.patch() || q.del()) && q.owner())),
       "Motion generation is unavailable or requires the business owner"},
      {{"media-providers"}, WHEN(q.flag("mediaProviders")), WHEN(q.get() || (q.patch() && q.owner())),
       "Media provider settings are unavailable or require the business owner"},
      {{"media-image-edits"}, WHEN(q.flag("mediaImageEdits")), WHEN(q.get() || ((q.post() || q.del()) && q.owner())),
       "Image edits are unavailable or require the business owner"},
      {{"media-storyboards"}, WHEN(q.flag("mediaStoryboards")),
       WHEN(q.get() || ((q.post() || q.del()) && q.not_viewer())),
       "Storyboards are unavailable or read-only for this connection"},
      {{"media-projects"}, WHEN(q.flag("mediaProjects")), WHEN(q.get() || ((q.post() || q.patch()) && q.not_viewer())),
       "Video projects are unavailable or read-only for this connection"},
      {{"media-renders"}, WHEN(q.flag("mediaRendering")), WHEN(q.get() || q.post() || q.patch()),
       "Video rendering is unavailable on this business server"},
      {{"media-assets", "media-chunks"}, WHEN(!q.cap("mediaAssets").is_null()), WHEN(q.get() || q.post() || q.patch()),
       "Media storage is unavailable on this business server"},

      // News, team and voice.
      {{"news-briefs", "news-schedule", "news-scans", "news-articles"}, WHEN(q.flag("newsWorkflow", "review")),
       WHEN(q.get() ||
            (q.not_viewer() && (!(q.resource("news-schedule") || q.resource("news-articles")) || q.owner()) &&
             (!(q.post() && q.resource("news-scans")) || q.flag("newsWorkflow", "scanning")))),
       "News operation unavailable for this connection"},
      {{"news-briefs"}, WHEN(q.flag("newsWorkflow", "briefs")), WHEN(q.get() || ((q.post() || q.del()) && q.not_viewer())),
       "News briefs are unavailable or read-only for this connection"},
      {{"team-search"}, WHEN(q.flag("teamSearch")), WHEN(q.post() && q.id()), "Team search requires a server update"},
      {{"team-reads"}, WHEN(q.flag("teamReadState")), WHEN(q.post() && q.id()),
       "Team read tracking is unavailable for this connection"},
      {{"team-activity"}, WHEN(q.flag("teamActivity")), WHEN(q.get()),
       "Team notifications are unavailable for this connection"},
      {{"team-chats"}, WHEN(!is_leaving(q) || q.flag("teamGroupLeaving")), nullptr,
       "Leaving groups requires a business server update"},
      {{"team-chats", "team-messages", "team-people"}, WHEN(q.flag("teamChat")),
       WHEN(q.get() || (q.post() && q.not_viewer()) ||
            (q.resource("team-chats") && q.patch() &&
             (is_leaving(q) || (q.flag("teamGroupManagement") && q.not_viewer())))),
       "Team chat is unavailable or read-only for this connection"},
      {{"primary-voice"}, WHEN(q.flag("primaryVoice") && q.not_viewer()), WHEN(q.get() || q.post() || q.del()),
       "Company voice requires a business server update"},
      {{"conversation-speech"}, WHEN(q.flag("conversationSpeech") && q.not_viewer()),
       WHEN(q.get() || q.post() || q.del()), "Spoken replies are unavailable for this connection"},
      {{"voice-settings"},
       WHEN(!q.id() ? q.flag("voiceConfiguration")
                    : (q.id_is("providers") || q.id_is("catalog")) && q.flag("voiceProviderCatalog")),
       WHEN(!q.id() ? (q.get() || (q.patch() && q.owner()))
                    : q.id_is("providers") ? (q.patch() && q.owner()) : q.get()),
       "Voice settings are unavailable or require the business owner"},
      {{"ai-settings"}, WHEN(q.owner() && !q.id()), WHEN(q.get() || q.patch()),
       "Only the business owner can manage AI settings"},
      {{"invitation-emails"}, WHEN(q.flag("emailInvitations") && q.owner()), nullptr,
       "Email invitations require a server update and configured email delivery"},

      // Core records.
      {{"deals", "contacts", "activities", "conversations"}, WHEN(area_listed(q)), nullptr,
       "This business server does not support the requested records; no local fallback was used"},
      {{"conversations"}, nullptr, WHEN(q.get() || q.post() || q.patch()), "Unsupported conversation operation"},
  };
  return table;
}

#undef WHEN

bool names(const Row& row, std::string_view resource) {
  return std::find(row.resources.begin(), row.resources.end(), resource) != row.resources.end();
}

}  // namespace

Status apply_gates(const GateRequest& request) {
  Q q{request};
  for (const Row& row : rows()) {
    if (!names(row, request.resource)) continue;
    if (row.needs && !row.needs(q)) return fail(std::string(row.message));
    if (row.allowed && !row.allowed(q)) {
      if (row.special && row.special(q)) return fail(std::string(row.special_message));
      return fail(std::string(row.message));
    }
  }
  return {};
}

bool has_gate_rows(std::string_view resource) {
  const auto& table = rows();
  return std::any_of(table.begin(), table.end(), [&](const Row& row) { return names(row, resource); });
}

}  // namespace korv::workspace_pilot
