/* The USB vendor and product identifiers by which the session recognises its instruments.
 * Shared by the library's probe and by the virtual instrument bus. The values lie in
 * ranges that no well-known device uses. */
#ifndef LIBIVX_USB_IDS_H
#define LIBIVX_USB_IDS_H

#define HERON_VENDOR_ID 0x1d5c
#define HERON_PRODUCT_ID 0x4e01
#define WREN_VENDOR_ID 0x1d5d
#define WREN_PRODUCT_ID 0x5701
#define WREN_ALT_VENDOR_ID 0x1d5e
#define WREN_ALT_PRODUCT_ID 0x5702

#endif /* LIBIVX_USB_IDS_H */
