#pragma once

// The windows ask for "Microsoft YaHei UI" and "Microsoft YaHei", which Linux desktops
// lack; without a stand-in fontconfig picks a Latin font and Chinese text depends on
// per-character fallback. Maps both names to the installed Chinese fonts, and the log
// view's "Consolas" to an installed fixed-pitch font. Idempotent;
// called at start-up and by applyWindowStyle(), so every styled window has it.
void installFontSubstitutions();
