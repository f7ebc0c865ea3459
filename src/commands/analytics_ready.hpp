#pragma once
// The analytics answers the pages open with, made ahead: the Dashboard's statistics, the figures of the pages'
// windows and the Analytics page's due-date overview are made in the background once the store is open, and again
// once the records have stayed unchanged for a moment after a commit, so a page opened later answers from the
// kept answers.

namespace velnor::commands {

// Starts the background thread, at a lower priority than the pages' own work; later calls do nothing.
void keep_analytics_ready();

// Makes those answers for the records as they stand, unless they are kept already.
void make_analytics_ready();

}  // namespace velnor::commands
