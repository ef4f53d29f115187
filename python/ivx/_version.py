# The version of the ivx package, read by the package, its command and its install.
__version__ = "0.1.0"
