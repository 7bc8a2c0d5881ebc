#pragma once

class QQuickWindow;

namespace tirvo::startup_marks {

// Start-up milestones for measuring, off unless TIRVO_STARTUP_MARKS is set. Each milestone
// prints "tirvo-mark NAME NS" once on standard error, NS being CLOCK_MONOTONIC in
// nanoseconds, when the first frame that shows it (synchronized after the milestone was
// reached) is handed to the display. "first-frame" comes by itself; when the
// variable names a milestone, the program quits once that one is printed.

// Whether milestones are being printed (TIRVO_STARTUP_MARKS is set).
bool enabled();

// Watches `window` for frames; call once, before the event loop runs.
void watch(QQuickWindow *window);

// The milestone `name` is reached; printed with the next frame.
void reach(const char *name);

// A step of the start-up passed, printed at once as "tirvo-note NAME NS": where the time
// between the marks goes.
void note(const char *name);

} // namespace tirvo::startup_marks
