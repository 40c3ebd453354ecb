// Prints "ready" once it watches, then one line for every picture that reaches
// an X window: the server's time of it in ms, and this process's monotonic
// clock in ms when it heard of it (the clock the tests' own waits read). A picture is what one drawing request left on the
// window's drawable; the DAMAGE extension reports each of its rectangles with
// the request's time, so rectangles of one time are one picture. Reading the
// drawable's damage never copies or slows what is drawn, as a grab would.
//
//   damage_count WINDOW_ID        (ends when the window goes or on a signal)
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <signal.h>
#include <time.h>
#include <stdio.h>
#include <stdlib.h>

static int gone = 0;

static int on_error(Display* display, XErrorEvent* error) {
    (void)display;
    if (error->error_code == BadWindow || error->error_code == BadDrawable) gone = 1;
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: damage_count WINDOW_ID\n");
        return 2;
    }
    Window window = (Window)strtoul(argv[1], NULL, 0);
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "damage_count: cannot open the display\n");
        return 1;
    }
    int event_base = 0;
    int error_base = 0;
    if (!XDamageQueryExtension(display, &event_base, &error_base)) {
        fprintf(stderr, "damage_count: the X server has no DAMAGE extension\n");
        return 1;
    }
    XSetErrorHandler(on_error);
    // Told of the window's end, so that the count stops with it.
    XSelectInput(display, window, StructureNotifyMask);
    XDamageCreate(display, window, XDamageReportRawRectangles);
    XSync(display, False);
    if (gone) {
        fprintf(stderr, "damage_count: no window 0x%lx\n", window);
        return 1;
    }
    signal(SIGPIPE, SIG_DFL);
    // The reader starts what it measures only once the damage is asked for.
    printf("ready\n");
    fflush(stdout);
    Time last = 0;
    while (!gone) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == DestroyNotify) break;
        if (event.type != event_base + XDamageNotify) continue;
        const XDamageNotifyEvent* damage = (const XDamageNotifyEvent*)&event;
        if (damage->timestamp == last) continue;
        last = damage->timestamp;
        struct timespec heard;
        clock_gettime(CLOCK_MONOTONIC, &heard);
        printf("%lu %lld\n", (unsigned long)damage->timestamp,
               (long long)heard.tv_sec * 1000 + heard.tv_nsec / 1000000);
        fflush(stdout);
    }
    XCloseDisplay(display);
    return 0;
}
