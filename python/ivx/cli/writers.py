"""The measurement files of the ivx command: CSV (a header line, then one line per sample
instant: time, A voltage, A current, B voltage, B current) written block by block, and NumPy
.npy files holding a structured array with the same five named columns."""

import sys
from typing import IO, Optional, Sequence

import numpy as np

COLUMNS = ("time_s", "a_voltage_V", "a_current_A", "b_voltage_V", "b_current_A")
CSV_HEADER = ",".join(COLUMNS) + "\n"
# Time to the nanosecond over a day of samples; the float32 values to their full precision.
CSV_LINE = "%.9g,%.7g,%.7g,%.7g,%.7g\n"
NPY_DTYPE = np.dtype([(COLUMNS[0], "<f8")] + [(name, "<f4") for name in COLUMNS[1:]])


def block_values(voltage: np.ndarray, current: np.ndarray) -> np.ndarray:
    """The (n, 4) array of A voltage, A current, B voltage, B current from a capture's or a
    stream block's (2, n) voltage and current arrays."""
    out = np.empty((voltage.shape[1], 4), dtype=np.float32)
    out[:, 0], out[:, 1] = voltage[0], current[0]
    out[:, 2], out[:, 3] = voltage[1], current[1]
    return out


def sample_times(first_index: int, count: int, rate: float) -> np.ndarray:
    """The times in seconds of COUNT samples from FIRST_INDEX on at RATE."""
    return (first_index + np.arange(count, dtype=np.float64)) / rate


class CsvWriter:
    """Writes CSV lines to an open text file, the header first: COLUMNS, or time_s and the
    value columns given (the values then have as many columns)."""

    def __init__(self, out: IO[str], value_columns: Optional[Sequence[str]] = None) -> None:
        self.out = out
        if value_columns is None:
            out.write(CSV_HEADER)
            self.line = CSV_LINE
        else:
            out.write(",".join([COLUMNS[0]] + list(value_columns)) + "\n")
            self.line = "%.9g" + ",%.7g" * len(value_columns) + "\n"

    def write(self, times: np.ndarray, values: np.ndarray) -> None:
        rows = zip(times.tolist(), *[values[:, k].tolist() for k in range(values.shape[1])])
        self.out.write("".join([self.line % row for row in rows]))


def write_csv(path: str, times: np.ndarray, values: np.ndarray) -> None:
    """CSV into the file `path`, or to standard output for "-"."""
    if path == "-":
        CsvWriter(sys.stdout).write(times, values)
        sys.stdout.flush()
        return
    with open(path, "w", newline="") as out:
        CsvWriter(out).write(times, values)


def write_npy(path: str, times: np.ndarray, values: np.ndarray) -> None:
    table = np.empty(len(times), dtype=NPY_DTYPE)
    table[COLUMNS[0]] = times
    for k, name in enumerate(COLUMNS[1:]):
        table[name] = values[:, k]
    np.save(path, table)


def write_file(path: str, times: np.ndarray, values: np.ndarray) -> None:
    """A .npy file for a name ending in .npy, else CSV."""
    if path.lower().endswith(".npy"):
        write_npy(path, times, values)
    else:
        write_csv(path, times, values)
