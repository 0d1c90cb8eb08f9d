"""A signal longer than memory: generate it chunk by chunk with dask, store it
in Zarr, read it back, plot an overview and a window of it, and check chunks
bit for bit against direct ondulix calls. The default is a small run; --full
makes 10^9 samples (8 GB of float64, written to disk as it is computed).
Draws build/examples/long_signal.png unless --output says otherwise."""

import argparse
import math
import resource
import shutil
import sys
import time
from pathlib import Path

import dask
import dask.array as da
import numpy as np
import zarr
from plotting import BUILD, finish, plt, save

import ondulix
import ondulix_dask
import ondulix_portable

FIGURE = BUILD / "examples" / "long_signal.png"
STEP = 1e-3  # s between samples: sample i is at i × STEP
WAVEFORM = ondulix.pseudo_square_wave
OMEGA = 2.0 * math.pi * 0.25  # rad/s: a period of 4 s
BINS_PER_CHUNK = 20  # extremes per chunk in the overview
WINDOW = 20_000  # samples shown in the window: 20 s


def time_of(start, stop):
    """The sample times of samples start to stop − 1, as the dask array has them."""
    return np.arange(start, stop, dtype=np.float64) * STEP


def parameters(samples):
    """Amplitude 1 V, an envelope that falls to exp(−2) over the record,
    the 4 s period, no shift, no offset."""
    return (1.0, -2.0 / (samples * STEP), OMEGA, 0.0, 0.0)


def extremes(block):
    """The smallest and largest sample of each of BINS_PER_CHUNK equal parts
    of a block, interleaved."""
    edges = np.linspace(0, len(block), BINS_PER_CHUNK + 1).astype(np.intp)[:-1]
    return np.stack(
        [np.minimum.reduceat(block, edges), np.maximum.reduceat(block, edges)], axis=1
    ).ravel()


def directory_bytes(path):
    return sum(f.stat().st_size for f in Path(path).rglob("*") if f.is_file())


def check_chunks(store, chunk, args, indices, waveform=WAVEFORM):
    """Compare the stored chunks with one direct call each of `waveform`,
    bit for bit; returns the number that differ."""
    stored = zarr.open(str(store), mode="r")
    different = 0
    for k in indices:
        start, stop = k * chunk, min((k + 1) * chunk, stored.shape[0])
        direct = waveform(time_of(start, stop), *args)
        same = np.array_equal(stored[start:stop].view(np.uint64), direct.view(np.uint64))
        different += not same
        print(
            f"chunk {k} (samples {start} to {stop - 1}): "
            f"{'identical to' if same else 'DIFFERENT from'} a direct call"
        )
    return different


def plot(times, low, high, window_t, window_x, samples, path):
    fig, (overview, window) = plt.subplots(2, 1, figsize=(10.0, 7.0))
    overview.fill_between(
        times,
        low,
        high,
        color="C0",
        alpha=0.6,
        linewidth=0.0,
        label=f"smallest and largest sample of each of {len(times)} parts",
    )
    overview.axvspan(window_t[0], window_t[-1], color="C3", alpha=0.6, label="the window below")
    overview.set_xlabel("time t (s)")
    overview.set_ylabel("signal (V)")
    overview.set_title(f"all {samples:,} samples, read back from Zarr", fontsize=10, loc="left")
    window.plot(window_t, window_x, color="C0", linewidth=1.0)
    window.set_xlabel("time t (s)")
    window.set_ylabel("signal (V)")
    window.set_title(
        f"{len(window_x):,} samples from the middle of the store", fontsize=10, loc="left"
    )
    for ax in (overview, window):
        ax.ticklabel_format(axis="x", style="plain", useOffset=False)
        ax.set_axisbelow(True)
    finish(overview, "above", ncol=2)
    finish(window, None)
    fig.suptitle(f"{WAVEFORM.__name__} over dask chunks, stored in Zarr", fontsize=11)
    fig.tight_layout()
    save(fig, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--samples", type=int, default=20_000_000, help="length of the signal (default 2·10^7)"
    )
    parser.add_argument("--chunk", type=int, default=1_000_000, help="samples per chunk")
    parser.add_argument(
        "--full",
        action="store_true",
        help="10^9 samples in chunks of 10^7 (8 GB on disk, a few minutes)",
    )
    parser.add_argument(
        "--store",
        type=Path,
        default=BUILD / "long_signal.zarr",
        help="the Zarr directory to write (replaced if it exists)",
    )
    parser.add_argument("--keep", action="store_true", help="keep the store afterwards")
    parser.add_argument(
        "--portable",
        action="store_true",
        help="compute with ondulix_portable: the same bits on every node of a mixed cluster",
    )
    parser.add_argument("--output", type=Path, default=FIGURE, help="where to write the PNG")
    args = parser.parse_args(argv)
    if args.full:
        args.samples, args.chunk = 1_000_000_000, 10_000_000
    if args.chunk < BINS_PER_CHUNK or args.samples < WINDOW:
        parser.error(f"--chunk must be at least {BINS_PER_CHUNK} and --samples at least {WINDOW}")

    signal = parameters(args.samples)
    t = da.arange(args.samples, chunks=args.chunk, dtype=np.float64) * STEP
    waveform = ondulix_portable.pseudo_square_wave if args.portable else WAVEFORM
    x = ondulix_dask.map_waveform(waveform, t, *signal)
    chunks = x.numblocks[0]
    print(
        f"{args.samples:,} samples ({args.samples * 8 / 1e9:.2f} GB of float64) in {chunks} "
        f"chunks of up to {args.chunk:,}{' by ondulix_portable' if args.portable else ''}; "
        f"dask {dask.__version__}, zarr {zarr.__version__}"
    )

    if args.store.exists():
        shutil.rmtree(args.store)
    args.store.parent.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    da.to_zarr(x, str(args.store))
    seconds = time.perf_counter() - started
    print(
        f"computed and stored in {seconds:.1f} s ({args.samples / seconds / 1e6:.1f} million "
        f"samples/s), {directory_bytes(args.store) / 1e9:.2f} GB in {args.store}"
    )

    stored = da.from_zarr(str(args.store))
    started = time.perf_counter()
    bounds = stored.map_blocks(extremes, chunks=(2 * BINS_PER_CHUNK,), dtype=np.float64)
    low, high = bounds.compute().reshape(-1, 2).T
    print(
        f"read back in {time.perf_counter() - started:.1f} s: samples from {low.min():.6f} "
        f"to {high.max():.6f} V"
    )
    middle = args.samples // 2
    window_x = stored[middle : middle + WINDOW].compute()
    times = np.concatenate(
        [
            (
                k * args.chunk
                + np.linspace(
                    0,
                    min(args.chunk, args.samples - k * args.chunk),
                    BINS_PER_CHUNK,
                    endpoint=False,
                )
            )
            * STEP
            for k in range(chunks)
        ]
    )

    indices = sorted({0, chunks // 2, chunks - 1})
    different = check_chunks(args.store, args.chunk, signal, indices, waveform)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e6
    print(f"peak memory of this process: {peak:.2f} GB")

    plot(times, low, high, time_of(middle, middle + WINDOW), window_x, args.samples, args.output)
    print(f"wrote {args.output}")
    if not args.keep:
        shutil.rmtree(args.store)
    return 1 if different else 0


if __name__ == "__main__":
    sys.exit(main())
