#pragma once

// Screens scaled to 150 % or 200 %: windows keep their layout in logical pixels and are
// drawn at the screen's device pixel ratio, and images come from their @2x versions there,
// so neither text nor pictures are enlarged 1x drawings. Must run before the application
// object exists; every program that shows the windows calls it.
void enableHighDpiDrawing();
