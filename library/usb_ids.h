/* The USB vendor and product identifiers by which the session recognises its instruments.
 * Shared by the library's probe and by the virtual instrument bus. The three vendor
 * identifiers are absent from the public list of USB ids, so no well-known device uses them. */
#ifndef LIBIVX_USB_IDS_H
#define LIBIVX_USB_IDS_H

#define HERON_VENDOR_ID 0x3e71
#define HERON_PRODUCT_ID 0x4e01
#define WREN_VENDOR_ID 0x3e72
#define WREN_PRODUCT_ID 0x5701
#define WREN_ALT_VENDOR_ID 0x3e73
#define WREN_ALT_PRODUCT_ID 0x5702

#endif /* LIBIVX_USB_IDS_H */
