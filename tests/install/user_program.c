/* A C client of the installed library: lists the instruments it finds through ivx.h, one a
 * line (model, serial, firmware), and opens each. Built from the installed files alone. */
#include <stdio.h>

#include <ivx.h>

int main(void)
{
    ivx_context *ctx;
    int i, n, r;

    if ((r = ivx_init(&ctx)) != IVX_SUCCESS) {
        fprintf(stderr, "ivx_init: %s\n", ivx_strerror(r));
        return 1;
    }
    n = ivx_device_count(ctx);
    for (i = 0; i < n; i++) {
        ivx_device *dev = ivx_device_at(ctx, i);
        if ((r = ivx_open(dev)) != IVX_SUCCESS) {
            fprintf(stderr, "%s: %s\n", ivx_serial(dev), ivx_strerror(r));
            ivx_exit(ctx);
            return 1;
        }
        printf("%s %s %s\n", ivx_model(dev), ivx_serial(dev), ivx_firmware(dev));
    }
    printf("libivx %s\n", ivx_version());
    ivx_exit(ctx);
    return n == 2 ? 0 : 1;
}
