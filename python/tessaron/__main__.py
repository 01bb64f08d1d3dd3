"""python -m tessaron devices | snapshot OUT.jpg [--device D] [--size WxH]: a quick check of a camera."""
import argparse
import sys

import tessaron


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m tessaron", description=__doc__.split(":")[1].strip())
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("devices", help="list the video devices")
    snap = sub.add_parser("snapshot", help="write one frame to a .jpg or .bmp file")
    snap.add_argument("out", help="the file to write (.jpg, .jpeg or .bmp)")
    snap.add_argument("--device", help="a Driver index, a device path or a part of a camera's name")
    snap.add_argument("--size", help="WIDTHxHEIGHT, a size the device offers")
    snap.add_argument("--quality", type=int, default=90, help="JPEG quality 1..100 (default 90)")
    sub.add_parser("version", help="the module's and the library's version")
    args = parser.parse_args(argv)
    try:
        if args.command == "devices":
            for d in tessaron.devices():
                where = d["path"] or "built in"
                state = "" if d["present"] else " (gone)"
                print(f"{d['index']}: {d['name']} ({where}){state}")
        elif args.command == "version":
            print(f"tessaron {tessaron.__version__} (libtessaron {tessaron._tessaron.library_version()})")
        else:
            device = args.device
            if device is not None and device.isdigit():
                device = int(device)
            size = None
            if args.size:
                try:
                    size = tuple(int(v) for v in args.size.lower().split("x"))
                    assert len(size) == 2
                except (ValueError, AssertionError):
                    parser.error(f"--size {args.size}: give WIDTHxHEIGHT")
            with tessaron.Camera(device, size=size) as cam:
                frame = cam.snapshot(args.out, quality=args.quality)
                print(f"{args.out}: {frame.shape[1]}x{frame.shape[0]} from {cam.device['name']}")
    except ValueError as e:
        print(f"python -m tessaron: {e}", file=sys.stderr)
        return 2
    except tessaron.Error as e:
        print(f"python -m tessaron: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
