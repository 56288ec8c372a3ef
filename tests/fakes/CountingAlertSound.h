#pragma once

#include "system/AlertSound.h"

// An alert sound that only counts how often it was played.
struct CountingAlertSound : AlertSound {
    void play() override { ++plays; }
    int plays = 0;
};
