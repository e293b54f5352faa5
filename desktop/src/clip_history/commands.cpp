/*
 * Binds the command names the front end calls to the functions that answer them. A call's JSON
 * fields are described in the template arguments, so a handler gets typed values: an id command
 * takes its number directly, while a command with several settings gets them gathered in one args
 * struct. The table is the whole content; `commands()` hands it to whoever dispatches calls.
 */
#include "clip_history/commands.hpp"

#include "clip_history/history_items.hpp"
#include "clip_history/history_settings.hpp"
#include "clip_history/search.hpp"

namespace tolvarine_desktop::clip_history {
namespace {

using command::Fields;
using command::kSync;
using command::Req;
using Text = std::string;
using U64 = std::uint64_t;

// Entries stand in alphabetical order of the command name. Inside `Fields` the keys name no struct
// members, and for `search_history` they follow the declaration order of `SearchHistoryArgs`. Keep
// such lists in step: "limit" and "offset" are both `U64`, so a swap would still compile.
constexpr command::CommandEntry kCommands[] = {
    {"copy_history_item", kSync, command::bind<&copy_history_item, Req<U64, "id">>},
    {"delete_history_item", kSync, command::bind<&delete_history_item, Req<U64, "id">>},
    {"get_history", kSync, command::bind<&get_history>},
    {"media_usage", kSync, command::bind<&media_usage>},
    {"preview_history_item", kSync, command::bind<&preview_history_item, Req<U64, "id">>},
    {"search_history", kSync,
     command::bind<&search_history, Fields<SearchHistoryArgs, Req<Text, "query">, Req<U64, "limit">,
                                           Req<U64, "offset">>>},
    {"set_clip_pinned", kSync,
     command::bind<&set_clip_pinned, Req<U64, "id">, Req<bool, "pinned">>},
    {"set_history_privacy_settings", kSync,
     command::bind<
         &set_history_privacy_settings,
         Fields<HistoryPrivacyArgs, Req<U64, "maxClipMb">, Req<U64, "historyLimit">,
                Req<U64, "displayLimit">, Req<U64, "mediaBudgetMb">, Req<U64, "mediaMaxAgeDays">,
                Req<U64, "textRetentionDays">, Req<Text, "sensitiveMode">,
                Req<U64, "sensitiveTtlMinutes">, Req<std::vector<std::string>, "ignorePatterns">>>},
    {"set_limits", kSync,
     command::bind<&set_limits, Fields<LimitsArgs, Req<U64, "maxClipMb">, Req<U64, "historyLimit">,
                                       Req<U64, "displayLimit">>>},
    {"set_media_bounds", kSync,
     command::bind<&set_media_bounds,
                   Fields<MediaBoundsArgs, Req<U64, "budgetMb">, Req<U64, "maxAgeDays">>>},
    {"set_retention", kSync,
     command::bind<&set_retention,
                   Fields<RetentionArgs, Req<U64, "textRetentionDays">, Req<U64, "mediaMaxAgeDays">,
                          Req<Text, "sensitiveMode">, Req<U64, "sensitiveTtlMinutes">>>},
};

}  // namespace

command::CommandList commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::clip_history
