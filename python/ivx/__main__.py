"""`python3 -m ivx`: the ivx command."""
import sys

from ivx.cli import main

sys.exit(main())
