#pragma once
// The control panel process: takes the single-window lock (or hands the wanted page to the panel
// that holds it) and runs the window until it closes.
namespace zovik::ui {

// Entry of the panel role; returns when the window has closed, or at once when another panel
// runs (which is then asked to show the page of ZOVIK_UI_PAGE). The exit code for the process.
int run();

}  // namespace zovik::ui
