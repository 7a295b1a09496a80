// Start-up figures of the program against the paced simulated unit, beside a bare Qt Widgets
// window: time to the window and to three green rows, and peak memory.
#pragma once

// Prints one line per start-up figure; false, with the reason on stderr, if a run failed.
bool MeasureStartup();
