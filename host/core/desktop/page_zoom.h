#pragma once
// Ctrl + / − / 0 in the window: the page is enlarged or reduced a step, or set back to 100 %.

namespace corvane {

enum class ZoomKey { None, In, Out, Reset };

// The next step past the current factor (a wheel zoom may have left it between two steps); 1.0
// for Reset.
double next_zoom(double current, ZoomKey key);

}  // namespace corvane
