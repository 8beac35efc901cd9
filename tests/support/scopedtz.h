// support/scopedtz.h - sets TZ for one test and puts the old value back, so
// that results do not depend on the machine's time zone.
#pragma once
#include <cstdlib>
#include <ctime>
#include <string>

class ScopedTz {
public:
    explicit ScopedTz(const char *zone)
    {
        const char *old = getenv("TZ");
        hadTz_ = old != NULL;
        if (old)
            saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTz()
    {
        if (hadTz_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTz(const ScopedTz &) = delete;
    ScopedTz &operator=(const ScopedTz &) = delete;

private:
    bool hadTz_;
    std::string saved_;
};
