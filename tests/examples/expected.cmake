# What each example script must print, run on a virtual WREN whose channel A drives a 1 kOhm
# load: shared by the examples' tests on the virtual bus and on the real USB stack.
set(IVX_EXAMPLE_DEVICES "wren serial=WREN-EXAMPLE-00000000000000000001 load_a=1000")
set(IVX_EXAMPLE_PASS
  list_instruments "firmware       2\\.06"
  sweep "load at 5 V: (99[5-9]|100[0-5])\\.[0-9] Ohm"
  sine "frequency 1000 Hz"
  stream_rate "average: (9[0-9]|1[0-9][0-9])[0-9][0-9][0-9] values per second")
