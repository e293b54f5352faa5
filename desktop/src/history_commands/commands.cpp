/*
 * Declares the history commands as one constant table and hands it out through `commands`. Each
 * entry ties a command's name to its handler, bound at compile time together with the keys and
 * types of the arguments it requires. Handlers with a longer argument list take a struct,
 * described through `Fields`; the others take their values directly or none.
 */
#include "history_commands/commands.hpp"

#include "history_commands/history_items.hpp"
#include "history_commands/history_settings.hpp"
#include "history_commands/search.hpp"

namespace tolvarine_desktop::history_commands {
namespace {

using app::Fields;
using app::kSync;
using app::Req;
using Text = std::string;
using U64 = std::uint64_t;

// Entries stand in alphabetical order by name. Keys belong to their own command: the media bounds
// are `budgetMb` and `maxAgeDays` in `set_media_bounds`, but `mediaBudgetMb` and `mediaMaxAgeDays`
// in `set_history_privacy_settings`, so renaming one leaves the other as it was.
constexpr app::CommandEntry kCommands[] = {
    {"copy_history_item", kSync, app::bind<&copy_history_item, Req<U64, "id">>},
    {"delete_history_item", kSync, app::bind<&delete_history_item, Req<U64, "id">>},
    {"get_history", kSync, app::bind<&get_history>},
    {"media_usage", kSync, app::bind<&media_usage>},
    {"preview_history_item", kSync, app::bind<&preview_history_item, Req<U64, "id">>},
    {"search_history", kSync,
     app::bind<&search_history, Fields<SearchHistoryArgs, Req<Text, "query">, Req<U64, "limit">,
                                       Req<U64, "offset">>>},
    {"set_clip_pinned", kSync, app::bind<&set_clip_pinned, Req<U64, "id">, Req<bool, "pinned">>},
    {"set_history_privacy_settings", kSync,
     app::bind<&set_history_privacy_settings,
               Fields<HistoryPrivacyArgs, Req<U64, "maxClipMb">, Req<U64, "historyLimit">,
                      Req<U64, "displayLimit">, Req<U64, "mediaBudgetMb">,
                      Req<U64, "mediaMaxAgeDays">, Req<U64, "textRetentionDays">,
                      Req<Text, "sensitiveMode">, Req<U64, "sensitiveTtlMinutes">,
                      Req<std::vector<std::string>, "ignorePatterns">>>},
    {"set_limits", kSync,
     app::bind<&set_limits, Fields<LimitsArgs, Req<U64, "maxClipMb">, Req<U64, "historyLimit">,
                                   Req<U64, "displayLimit">>>},
    {"set_media_bounds", kSync,
     app::bind<&set_media_bounds,
               Fields<MediaBoundsArgs, Req<U64, "budgetMb">, Req<U64, "maxAgeDays">>>},
    {"set_retention", kSync,
     app::bind<&set_retention,
               Fields<RetentionArgs, Req<U64, "textRetentionDays">, Req<U64, "mediaMaxAgeDays">,
                      Req<Text, "sensitiveMode">, Req<U64, "sensitiveTtlMinutes">>>},
};

}  // namespace

// The table is a namespace-scope constant, so it outlives each call and can be read even during
// static initialisation.
app::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::history_commands
