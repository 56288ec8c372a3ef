#pragma once

// Whether the X server repeats the space bar while it is held (per key and globally).
bool spaceBarRepeats();
