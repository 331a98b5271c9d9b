/* tova_outcome.h: how a script run ended, in each of the words the project keeps and shows: the
 * outcome stored in script_runs.outcome, the key of its count in the run's counters
 * ({"scripts": {KEY: n}}), and the label of the metric tova_script_runs_total.  Journals already
 * written, tovactl's JSON and existing alert rules read these words: they never change. */
#ifndef TOVA_OUTCOME_H
#define TOVA_OUTCOME_H

#include <cstddef>
#include <iterator>
#include <string_view>

namespace tova
{

/* The executor's outcomes in the executor's order (tovad_exec_outcome_t; the two are checked
 * against each other where they meet), then the daemon's own. */
enum class script_outcome { exited, signaled, killed, lost, refused, not_started, held };

struct outcome_words {
    script_outcome outcome;
    bool failed;         /* the row of exits with a code other than 0 */
    const char *stored;  /* script_runs.outcome */
    const char *counter; /* key in the counters' "scripts" */
    const char *metric;  /* outcome label of tova_script_runs_total */
};

/* One row per count, in the order the counters list them. */
inline constexpr outcome_words kScriptOutcomes[] = {
    {script_outcome::exited, false, "exited", "exited", "ok"},
    {script_outcome::exited, true, "exited", "failed", "failed"},
    {script_outcome::signaled, false, "signaled", "signaled", "signaled"},
    {script_outcome::killed, false, "killed", "killed", "killed"},
    {script_outcome::lost, false, "lost", "lost", "lost"},
    {script_outcome::refused, false, "refused", "refused", "refused"},
    {script_outcome::not_started, false, "not-started", "not_started", "not_started"},
    /* Not the executor's: a flapping device's fault event whose scripts the daemon held back. */
    {script_outcome::held, false, "held", "held", "held"},
};
inline constexpr size_t kScriptOutcomeCount = std::size(kScriptOutcomes);

/* The row that counts a run of `outcome` that ended with `code`. */
constexpr size_t outcome_row(script_outcome outcome, int code)
{
    const bool failed = outcome == script_outcome::exited && code != 0;
    for (size_t i = 0; i < kScriptOutcomeCount; i++)
        if (kScriptOutcomes[i].outcome == outcome && kScriptOutcomes[i].failed == failed)
            return i;
    return kScriptOutcomeCount;
}

/* The word stored for an outcome; a value that is none of them (a cast) is a lost run. */
constexpr const char *outcome_name(script_outcome outcome)
{
    size_t row = outcome_row(outcome, 0);
    return row < kScriptOutcomeCount ? kScriptOutcomes[row].stored
                                     : outcome_name(script_outcome::lost);
}

/* The row that counts a stored run; a word this program does not know (a newer daemon's) counts
 * as lost. */
constexpr size_t outcome_row(std::string_view stored, int code)
{
    for (const auto &row : kScriptOutcomes)
        if (stored == row.stored)
            return outcome_row(row.outcome, code);
    return outcome_row(script_outcome::lost, 0);
}

namespace detail
{
constexpr bool every_outcome_counted()
{
    for (auto outcome :
         {script_outcome::exited, script_outcome::signaled, script_outcome::killed,
          script_outcome::lost, script_outcome::refused, script_outcome::not_started,
          script_outcome::held})
        if (outcome_row(outcome, 0) == kScriptOutcomeCount ||
            outcome_row(std::string_view(outcome_name(outcome)), 0) != outcome_row(outcome, 0))
            return false;
    return outcome_row(script_outcome::exited, 1) != outcome_row(script_outcome::exited, 0);
}

constexpr bool keys_unique()
{
    for (size_t i = 0; i < kScriptOutcomeCount; i++)
        for (size_t j = i + 1; j < kScriptOutcomeCount; j++)
            if (std::string_view(kScriptOutcomes[i].counter) == kScriptOutcomes[j].counter ||
                std::string_view(kScriptOutcomes[i].metric) == kScriptOutcomes[j].metric)
                return false;
    return true;
}
}  // namespace detail

static_assert(detail::every_outcome_counted(), "each outcome has one stored word and its rows");
static_assert(detail::keys_unique(), "two rows would share a counter or a metric label");

}  // namespace tova

#endif
