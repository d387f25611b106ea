import sys

from zento.cli import main

sys.exit(main())
