// Debian's Chromium (/usr/bin/chromium), headless, driven over its DevTools
// pipe, so that it opens no port of its own: a test loads a page, reads what
// the page shows with a line of JavaScript and takes a screenshot. Linux.
#ifndef TOVREL_TEST_HEADLESS_BROWSER_H
#define TOVREL_TEST_HEADLESS_BROWSER_H

#include <sys/types.h>

#include <string>

class HeadlessBrowser {
public:
    // Starts it with a window of that size; a browser that cannot start
    // fails the current test (Started() is then false).
    HeadlessBrowser(int width = 1400, int height = 900);
    ~HeadlessBrowser();  // ends it and every process it started
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    bool Started() const { return pid_ > 0; }
    // Opens url in a new tab and waits until it has loaded.
    bool Open(const std::string& url, int ms = 15000);
    // The value of a JavaScript expression, as String() makes it; false with
    // the reason in *value when it threw or no answer came within ms.
    bool Evaluate(const std::string& expression, std::string* value, int ms = 5000);
    // Waits up to ms until the expression is true; the expression's last
    // value (or what went wrong) in *last.
    bool WaitFor(const std::string& expression, int ms, std::string* last);
    // The bytes the page's JavaScript heap holds after a collection, -1
    // when no answer came.
    long HeapUsed(int ms = 5000);
    // The page as shown, a PNG; empty when none came.
    std::string Screenshot(int ms = 10000);
    // What Chromium printed on its stdout and stderr, for failure messages.
    std::string Log() const;

private:
    // Sends a DevTools command and waits for its answer (the whole message).
    bool Call(const std::string& method, const std::string& params, std::string* reply, int ms);
    bool ReadMessage(std::string* message, int ms);

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;  // the pipe's ends: its fd 3 and its fd 4
    std::string dir_;          // its profile and log
    std::string session_;      // of the tab opened
    std::string pending_;      // bytes of messages not yet whole
    int next_ = 1;
    int width_, height_;
};

#endif
