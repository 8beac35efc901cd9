// xhelpers/powerstate.h - the PowerState record of a real display, apart
// from the Xlib declarations so that records holding one need not see them.
#pragma once
#include <cstdint>

// A display's screen-saver settings and monitor power state. The DPMS and
// FBPM fields mean something only while their present flag is set.
struct PowerState {
    int saverTimeout; // seconds
    int saverInterval;
    int saverBlanking;   // DontPreferBlanking, PreferBlanking, DefaultBlanking
    int saverExposures;  // DontAllowExposures, AllowExposures, DefaultExposures
    uint8_t dpmsPresent; // "DPMS" listed and the display DPMS-capable
    uint8_t dpmsOpcode;
    uint8_t dpmsEnabled;
    uint16_t dpmsLevel;   // 0 On, 1 Standby, 2 Suspend, 3 Off
    uint16_t dpmsStandby; // seconds
    uint16_t dpmsSuspend;
    uint16_t dpmsOff;
    uint8_t fbpmPresent; // the display answers FBPM Capable with true
    uint8_t fbpmEnabled;
    uint16_t fbpmLevel; // 0 On
};
