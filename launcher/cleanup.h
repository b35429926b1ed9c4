// Interruption by SIGINT, SIGQUIT or SIGTERM, and the clean-up that ends
// every run that got as far as unpacking.
#pragma once

inline constexpr long CHILD_POLL_INTERVAL_NS = 200000000;
inline constexpr long CHILD_GRACE_SECONDS = 5;

// Records the signal; the main sequence acts on it at its next check point.
void interrupt_handler(int signal_number);

// Installs interrupt_handler for SIGINT, SIGQUIT and SIGTERM.
void install_interrupt_handlers();

// Gives a running child its grace period, kills it when it outlives it,
// and removes the target directory once unpacking has begun.
void stop_child_and_cleanup();

// True when an interruption has been recorded and not yet handled.
bool interrupt_pending();

// Runs the clean-up when an interruption is pending.  Returns true once
// any clean-up has removed the target directory.
bool run_pending_cleanup();

// Gives SIGINT, SIGQUIT and SIGTERM back the dispositions the launcher
// inherited; the child does this before it starts the application.
void restore_interrupt_dispositions();
