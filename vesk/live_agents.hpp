#pragma once
// The agent host's list of live agent sessions, `.claude/LIVE_AGENT_IDS.json` below the user's home:
// {"ids":[...],"last_used":"..."}. Changed under a lock (`LIVE_AGENT_IDS.json.lock` beside it) and
// replaced atomically; members vesk does not know are kept as they are.

#include <filesystem>
#include <optional>
#include <string_view>

namespace vesk {

// The list's path: $HOME/.claude/LIVE_AGENT_IDS.json, else $USERPROFILE/...; nullopt when neither is set.
std::optional<std::filesystem::path> live_agents_path();

// Adds `session_id` to "ids" (once) and makes it "last_used". A missing, unreadable or corrupt list is
// reported on standard error and left untouched; returns whether the list now holds the id.
bool register_live_agent(std::string_view session_id) noexcept;

// Removes `session_id` from "ids". When it was "last_used", that becomes the last id still listed, or ""
// when none is left; otherwise "last_used" stays. Problems are reported on standard error only.
void unregister_live_agent(std::string_view session_id) noexcept;

// unregister_live_agent for the id of a run of this listener that died without removing it; silent when
// there is no list at all, and the list is rewritten only when it held the id.
void prune_live_agent(std::string_view session_id) noexcept;

} // namespace vesk
