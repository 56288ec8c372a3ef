/*
 * Interface for a short alert sound; play takes no arguments and reports nothing.
 */
#pragma once

class AlertSound {
public:
    virtual ~AlertSound() = default;
    virtual void play() = 0;
};
