/* Routing of the library's diagnostic lines through the C interface: the default level of a
 * program that uses it, a callback with its level, silence, standard error, and the
 * environment variable IVX_LOG. Run once without IVX_LOG and once with IVX_LOG=info
 * (argument "info"). */
#define _POSIX_C_SOURCE 200809L
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "ivx.h"
#include "ivxsim.h"

struct lines {
    int count;
    int max_level;
    char text[4096];
};

static void collect(int level, const char *line, void *user)
{
    struct lines *l = user;
    l->count++;
    if (level > l->max_level)
        l->max_level = level;
    if (strlen(l->text) + strlen(line) + 2 < sizeof l->text) {
        strcat(l->text, line);
        strcat(l->text, "\n");
    }
}

/* What the library writes to standard error while a context is made, opened and closed. */
static void stderr_of_session(char *out, size_t len)
{
    FILE *tmp = tmpfile();
    int saved = dup(2);
    ivx_context *ctx = NULL;
    size_t n;
    fflush(stderr);
    dup2(fileno(tmp), 2);
    if (ivx_init(&ctx) == IVX_SUCCESS) {
        ivx_open(ivx_device_at(ctx, 0));
        ivx_exit(ctx);
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    rewind(tmp);
    n = fread(out, 1, len - 1, tmp);
    out[n] = '\0';
    fclose(tmp);
}

/* A session's lines: "Using libusb hotplug" (info) on creation, "device insert" (debug) when
 * a device is opened. */
static struct lines session_lines(int level)
{
    struct lines l;
    ivx_context *ctx = NULL;
    memset(&l, 0, sizeof l);
    ivx_set_log_callback(NULL, level, collect, &l);
    if (ivx_init(&ctx) == IVX_SUCCESS) {
        ivx_open(ivx_device_at(ctx, 0));
        ivx_exit(ctx);
    }
    return l;
}

static void without_environment(void)
{
    char err[4096];
    struct lines l;
    /* The C interface shows warnings and errors only: nothing of a clean session. */
    stderr_of_session(err, sizeof err);
    CHECK_INT(strlen(err), 0);

    l = session_lines(IVX_LOG_DEBUG);
    CHECK(strstr(l.text, "Using libusb hotplug\n") != NULL);
    CHECK(strstr(l.text, "device insert 0x") != NULL);
    CHECK_INT(l.max_level, IVX_LOG_DEBUG);

    l = session_lines(IVX_LOG_INFO);
    CHECK(strstr(l.text, "Using libusb hotplug\n") != NULL);
    CHECK(strstr(l.text, "device insert") == NULL);
    CHECK_INT(l.max_level, IVX_LOG_INFO);

    l = session_lines(IVX_LOG_NONE);
    CHECK_INT(l.count, 0);
    /* Levels outside the known ones are taken as the nearest. */
    l = session_lines(-5);
    CHECK_INT(l.count, 0);
    l = session_lines(99);
    CHECK(strstr(l.text, "device insert 0x") != NULL);

    /* No callback: the lines of the level go to standard error as they are. */
    ivx_set_log_callback(NULL, IVX_LOG_INFO, NULL, NULL);
    stderr_of_session(err, sizeof err);
    CHECK(strstr(err, "Using libusb hotplug\n") != NULL);
    CHECK(strstr(err, "device insert") == NULL);
}

/* IVX_LOG=info: the default level is info, and it overrides a program's own level. */
static void with_info_environment(void)
{
    char err[4096];
    struct lines l;
    stderr_of_session(err, sizeof err);
    CHECK(strstr(err, "Using libusb hotplug\n") != NULL);
    CHECK(strstr(err, "device insert") == NULL);
    l = session_lines(IVX_LOG_ERROR);
    CHECK(strstr(l.text, "Using libusb hotplug\n") != NULL);
    CHECK_INT(l.max_level, IVX_LOG_INFO);
}

int main(int argc, char **argv)
{
    ivxsim_set_speedup(0);
    ivxsim_add("wren serial=LOG-WREN");
    if (argc > 1 && strcmp(argv[1], "info") == 0)
        with_info_environment();
    else
        without_environment();
    return check_failures;
}
