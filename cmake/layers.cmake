# The layers of src/ and what each may include, itself first: host -> board -> device ->
# link -> base, and xmlsave (on base) used by host alone. Nothing points back up.
# cmake/check-layers.cmake reads every #include of src/ against these lists, as a step
# of the build and as the CTest test layer_includes.
set(KORVEL_LAYERS base link device board xmlsave host)
set(KORVEL_LAYER_USES_base base)
set(KORVEL_LAYER_USES_link link base)
set(KORVEL_LAYER_USES_device device link base)
set(KORVEL_LAYER_USES_board board device link base)
set(KORVEL_LAYER_USES_xmlsave xmlsave base)
set(KORVEL_LAYER_USES_host host board device link base xmlsave)

# Headers narrower than their layer, each as "header or folder prefix|folders (of src/)
# whose files may include it, comma-separated".
# - The libusb backend is reached only through the HID access seam (link/hid_access.h).
# - The seam is link's and device's: the host reaches USB through device
#   (device/board_arrivals.h, device/usb_exit.h).
set(KORVEL_NARROW_HEADERS "link/backend/|link/backend/" "link/hid_access.h|link/,device/")
