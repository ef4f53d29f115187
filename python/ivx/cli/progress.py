"""The progress bar of long measurements (python3-tqdm on standard error), and a stand-in
that does nothing where no bar is wanted or tqdm is missing."""

import sys


class _NoBar:
    def update(self, n: int) -> None:
        pass

    def close(self) -> None:
        pass


def bar(total: int, rate: float, wanted=None):
    """A bar over TOTAL samples: when WANTED, or (WANTED None) when the measurement takes
    longer than a second and standard error is a terminal."""
    if wanted is None:
        wanted = total / rate > 1.0 and sys.stderr.isatty()
    if not wanted:
        return _NoBar()
    try:
        from tqdm import tqdm
    except ImportError:
        return _NoBar()
    return tqdm(total=total, unit="S", unit_scale=True, file=sys.stderr, leave=False,
                dynamic_ncols=True, smoothing=0.1)
