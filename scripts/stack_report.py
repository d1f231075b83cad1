#!/usr/bin/env python3
"""Worst-case stack depth of the firmware image, per entry point.

Frames come from the compiler's -fstack-usage files (.su) where one matches a
function of the image, otherwise from the function's prologue in the
disassembly (push + sub sp), marked '~'. Where the prologue takes more than
the .su entry says (a variadic function's register save area is not in its
.su figure), the prologue counts, marked '+'. The call graph is the image's own:
bl targets and tail branches per function. Indirect calls (blx/bx through a
register) cannot be followed exactly; they are assumed to reach any function
whose address the image stores (literal pools, .rodata, .data, init arrays),
which over-approximates. Recursion is reported, and a cycle counts once.

A report, not a test: it prints figures and always exits 0 unless it cannot
read its inputs.
"""
import argparse
import collections
import os
import re
import subprocess
import sys

# Indirect call sites of newlib-nano's stdio and the C runtime, with the
# functions they can reach (stream hooks, printf's output callback, the
# stream walkers' callbacks). Other indirect calls fall back to every stored
# function address of their own side.
KNOWN_INDIRECT = {
    "_printf_i": {"__sfputs_r"},
    "_printf_common": {"__sfputs_r"},
    "_vfiprintf_r": {"__sfputs_r"},
    "_vfprintf_r": {"__sfputs_r"},
    "__sflush_r": {"__swrite", "__sseek", "__sread", "__sclose"},
    "__srefill_r": {"__swrite", "__sseek", "__sread", "__sclose"},
    "_fclose_r": {"__swrite", "__sseek", "__sread", "__sclose"},
    "_fwalk_reent": {"_fflush_r", "_fclose_r"},
    "_fwalk": {"__fp_lock", "__fp_unlock"},
    "register_tm_clones": set(),    # transactional-memory hooks: null here
    "deregister_tm_clones": set(),
}

EXCEPTION_FRAME = 32  # r0-r3, r12, lr, pc, xPSR pushed on exception entry (no FPU)


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def demangle(names, cxxfilt):
    out = subprocess.run([cxxfilt], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def key_of(name):
    """Base name plus clone suffixes without numbers: 'begin.constprop'."""
    clones = "".join("." + c for c in re.findall(r"\.(constprop|isra|part|cold)", name))
    base = re.sub(r"\s*\[clone [^\]]*\]", "", name)
    base = base.split("(")[0].split(" ")[-1].split("::")[-1]
    base = base.split(".")[0]
    return base + clones


def read_su_files(roots, elf):
    """.su files under `roots`; link-time ones only if they belong to `elf`."""
    frames = collections.defaultdict(set)
    image = os.path.basename(elf)
    for directory, _, files in (walk for root in roots for walk in os.walk(root)):
        for name in files:
            if not name.endswith(".su") or (".ltrans" in name and not name.startswith(image + ".")):
                continue
            # A compile with link-time optimisation writes no .su: one older
            # than its object file is left from an earlier build.
            base = os.path.join(directory, name[: -len(".su")])
            objects = [base + ext for ext in (".obj", ".o") if os.path.exists(base + ext)]
            if objects and os.path.getmtime(objects[0]) > os.path.getmtime(base + ".su") + 1:
                continue
            with open(os.path.join(directory, name)) as su:
                for line in su:
                    parts = line.rstrip("\n").split("\t")
                    if len(parts) < 3:
                        continue
                    function = parts[0].split(":", 3)[-1]
                    frames[key_of(function)].add((int(parts[1]), parts[2]))
    return frames


class Image:
    def __init__(self, elf, objdump, readelf):
        self.functions = {}  # name -> calls, tail branches, indirect flag, prologue
        self.by_address = {}  # start address -> function name (FUNC symbols only)
        for line in run(readelf, "-s", "-W", elf).splitlines():
            parts = line.split()
            if len(parts) == 8 and parts[3] == "FUNC" and parts[6] != "UND":
                self.by_address.setdefault(int(parts[1], 16) & ~1, parts[7])
        self._disassemble(run(objdump, "-d", "--no-show-raw-insn", elf))
        self.stored_addresses = self._stored_words(objdump, elf)

    def _disassemble(self, text):
        current = None
        head = re.compile(r"^([0-9a-f]{8}) <(.+)>:$")
        insn = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
        for line in text.splitlines():
            m = head.match(line)
            if m and int(m.group(1), 16) not in self.by_address:
                continue  # a local label inside the function before it
            if m:
                current = {"address": int(m.group(1), 16), "calls": set(), "tails": set(), "indirect": False,
                           "push": 0, "sub": 0, "insns": 0, "words": []}
                self.functions[self.by_address[int(m.group(1), 16)]] = current
                continue
            m = insn.match(line)
            if not m or current is None:
                continue
            op, operands = m.group(2), m.group(3)
            if op == ".word":
                current["words"].append(int(operands.split()[0], 16))
                continue
            current["insns"] += 1
            popped, current["popped"] = current.get("popped", set()), set()
            target = re.search(r"<([^>+]+)>", operands)
            if op == "bl" and target:
                # By address: objdump may label the target with an alias
                # (iprintf for printf) that is not the function's name here.
                address = int(operands.split()[0], 16)
                current["calls"].add(self.by_address.get(address, target.group(1)))
            elif op in ("b", "b.n", "b.w") and target:
                address = int(operands.split()[0], 16)
                if address in self.by_address and address != current["address"]:
                    current["tails"].add(self.by_address[address])
            elif op in ("blx", "bx") and not operands.startswith("lr"):
                # bx rN right after the return address was popped into rN
                # (pop {rN}; add sp, #n; bx rN: a variadic function's
                # epilogue) is a return, not a call.
                if not (op == "bx" and operands.strip() in popped):
                    current["indirect"] = True
            elif op == "pop":
                current["popped"] = set(operands.strip("{}").replace(" ", "").split(","))
            elif op == "add" and operands.startswith("sp,"):
                current["popped"] = popped  # releasing the save area keeps rN the return address
            # The prologue: a function that saves r8-r11 moves them through
            # low registers and pushes twice, so its frame set-up can run to
            # the 11th instruction or so (newlib's _vfiprintf_r).
            elif op == "push" and current["insns"] <= 16:
                current["push"] += 4 * len(operands.strip("{}").split(","))
            elif op == "sub" and operands.startswith("sp,") and current["insns"] <= 16:
                m2 = re.search(r"#(\d+)", operands)
                if m2:
                    current["sub"] += int(m2.group(1))

    def _stored_words(self, objdump, elf):
        words = [w for f in self.functions.values() for w in f["words"]]
        array_words = []
        for section in (".rodata", ".data", ".init_array", ".fini_array", ".preinit_array"):
            try:
                dump = run(objdump, "-s", "-j", section, elf)
            except subprocess.CalledProcessError:
                continue
            for line in dump.splitlines():
                m = re.match(r"^\s*([0-9a-f]+) ((?:[0-9a-f]{8} ?){1,4})", line)
                if m:
                    found = [int.from_bytes(bytes.fromhex(w), "little") for w in m.group(2).split()]
                    if section.endswith("array"):
                        array_words.extend((section, w) for w in found)
                    else:
                        words.extend(found)
        starts = {f["address"]: name for name, f in self.functions.items()}
        self.array_entries = {starts[w & ~1] for _, w in array_words if w & 1 and (w & ~1) in starts}
        self.array_entries_of = {
            "__libc_init_array": {starts[w & ~1] for sec, w in array_words
                                  if sec != ".fini_array" and w & 1 and (w & ~1) in starts},
            "__libc_fini_array": {starts[w & ~1] for sec, w in array_words
                                  if sec == ".fini_array" and w & 1 and (w & ~1) in starts},
        }
        array_words = [w for _, w in array_words]
        return {starts[w & ~1] for w in words + array_words if w & 1 and (w & ~1) in starts}

    def initial_sp(self, objdump, elf):
        """The first word of the vector table."""
        dump = run(objdump, "-s", "-j", ".isr_vector", elf)
        for line in dump.splitlines():
            m = re.match(r"^\s*([0-9a-f]+) ([0-9a-f]{8})", line)
            if m:
                return int.from_bytes(bytes.fromhex(m.group(2)), "little")
        raise RuntimeError("no vector table")

    def vector_handlers(self, objdump, elf):
        dump = run(objdump, "-s", "-j", ".isr_vector", elf)
        words = []
        for line in dump.splitlines():
            m = re.match(r"^\s*([0-9a-f]+) ((?:[0-9a-f]{8} ?){1,4})", line)
            if m:
                words += [int.from_bytes(bytes.fromhex(w), "little") for w in m.group(2).split()]
        handlers = []
        for word in words[1:]:
            name = self.by_address.get(word & ~1) if word else None
            if name and name not in handlers:
                handlers.append(name)
        return handlers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elf", required=True)
    parser.add_argument("--su-dir", required=True, action="append",
                        help="folder searched for the image's .su files (repeatable)")
    parser.add_argument("--objdump", default="arm-none-eabi-objdump")
    parser.add_argument("--budget", type=int, default=512)
    args = parser.parse_args()
    prefix = args.objdump[: -len("objdump")]
    readelf, cxxfilt = prefix + "readelf", prefix + "c++filt"

    image = Image(args.elf, args.objdump, readelf)
    su = read_su_files(args.su_dir, args.elf)
    names = demangle(list(image.functions), cxxfilt)

    frame, source, notes = {}, {}, collections.defaultdict(list)
    checked = collections.Counter()  # .su frames: True = the prologue takes the same
    for name, function in image.functions.items():
        estimate = function["push"] + function["sub"]
        matches = su.get(key_of(names[name]), set())
        if len(matches) == 1:
            frame[name], qualifier = next(iter(matches))
            source[name] = "su"
            if qualifier != "static":
                notes[name].append(f"frame {qualifier}")
            checked[estimate == frame[name]] += 1
            if estimate > frame[name]:
                notes[name].append(f".su says {frame[name]}, the prologue takes {estimate}")
                frame[name], source[name] = estimate, "+"
        else:
            frame[name] = max([estimate] + [v for v, _ in matches])
            source[name] = "~" if not matches else "su*"
            if len(matches) > 1:
                notes[name].append("several .su entries share this name; largest taken")

    # Indirect calls: functions in the init/fini arrays are run by the C
    # runtime's array walkers only; any other stored function address is a
    # candidate for the indirect calls of its own side (our code, which has
    # .su files, or the C library and compiler runtime).
    arrays = image.array_entries
    ours = {n for n in image.functions if source[n] != "~"}
    unresolved = set()

    def callees(name):
        function = image.functions.get(name)
        if function is None:
            return set()
        targets = set(function["calls"] | function["tails"])
        if name in ("__libc_init_array", "__libc_fini_array"):
            targets |= image.array_entries_of[name]
            indirect_note[name] = "indirect call: the entries of the image's init/fini arrays"
        elif name in KNOWN_INDIRECT:
            targets |= KNOWN_INDIRECT[name]
            if function["indirect"]:
                indirect_note[name] = "indirect call: targets from the table of assumptions (KNOWN_INDIRECT)"
        elif function["indirect"]:
            unresolved.add(name)
            side = ours if name in ours else set(image.functions) - ours
            candidates = (image.stored_addresses - arrays) & side & set(image.functions)
            targets |= candidates
            indirect_note[name] = (f"indirect call: assumed to reach any of the {len(candidates)} stored "
                                   f"function addresses of its side")
        return {t for t in targets if t in image.functions}

    indirect_note = {}
    recursion = set()
    memo = {}
    visited = set()

    def worst(name, path):
        """(depth, path, cut): cut is set when a cycle was cut below, and such
        a result depends on the path that led here, so it is not memoised."""
        if name in path:
            recursion.add(" -> ".join(path[path.index(name):] + [name]))
            return 0, [], True
        if name in memo:
            return memo[name]
        best, best_path, cut = 0, [], False
        for callee in sorted(callees(name)):
            depth, sub_path, sub_cut = worst(callee, path + [name])
            cut = cut or sub_cut
            if depth > best:
                best, best_path = depth, sub_path
        result = (frame.get(name, 0) + best, [name] + best_path, cut)
        visited.add(name)
        if not cut:
            memo[name] = result
        return result

    def show(title, name, extra=0):
        depth, path, _ = worst(name, [])
        total = depth + extra
        print(f"{title}: {total} bytes" + (f" ({extra} exception frame + {depth})" if extra else ""))
        for step in path:
            flag = "; ".join(notes.get(step, []) + ([indirect_note[step]] if step in indirect_note else []))
            print(f"    {frame[step]:5d}{' ' if source[step] == 'su' else source[step][0]} {names[step]}"
                  + (f"   [{flag}]" if flag else ""))
        return total

    print(f"stack report for {args.elf} (budget {args.budget} bytes)")
    print("frames: plain = -fstack-usage, '~' = prologue in the disassembly, 's' = ambiguous .su name, "
          "'+' = prologue larger than the .su entry")
    print()
    results = {}
    results["Reset_Handler"] = show("Reset_Handler (main's path)", "Reset_Handler")
    for handler in image.vector_handlers(args.objdump, args.elf):
        if handler == "Reset_Handler":
            continue
        print()
        results[handler] = show(handler, handler, EXCEPTION_FRAME)

    # Thread plus the interrupts that can nest on it: SysTick (level 3) can
    # be preempted by I2C1 (level 0); a fault can hit at the deepest point.
    # Exception entry on ARMv6-M aligns the stack to 8 bytes before it stores
    # the frame, so each entry can add up to 4 bytes of padding; it depends
    # on the address reached, counted from the initial stack pointer.
    initial_sp = image.initial_sp(args.objdump, args.elf)
    nested = results["Reset_Handler"]
    parts = ["Reset_Handler"]
    padding = 0
    for handler in ("SysTick_Handler", "I2C1_IRQHandler", "HardFault_Handler"):
        if handler in results:
            gap = (initial_sp - nested) % 8
            padding += gap
            nested += gap + results[handler]
            parts.append(handler)
    print()
    print(f"worst case, {' + '.join(parts)} nested: {nested} bytes of {args.budget}: "
          + ("within budget" if nested <= args.budget else f"OVER BUDGET by {nested - args.budget}"))
    print(f"    (initial stack pointer 0x{initial_sp:08x}; alignment padding at exception entry: {padding} bytes)")
    if recursion:
        print("recursion (each cycle counted once):")
        for cycle in sorted(recursion):
            print("    " + cycle)
    arrays_walked = sorted(n for n in visited if n.startswith("__libc_") and image.functions[n]["indirect"])
    if arrays_walked:
        print(f"indirect calls through the image's init/fini arrays: {', '.join(arrays_walked)}")
    assumed = sorted(n for n in visited if n in KNOWN_INDIRECT and image.functions[n]["indirect"])
    if assumed:
        print(f"indirect calls with targets ASSUMED from the C library's structure (table KNOWN_INDIRECT "
              f"in this script, not read from the image): {', '.join(assumed)}")
    if unresolved & visited:
        print(f"indirect calls NOT resolved, assumed to reach any stored function address of their side: "
              f"{', '.join(sorted(unresolved & visited))}")
    estimated = sorted(n for n in visited if source[n] != "su")
    print(f"{len(estimated)} frames on the paths above come from the disassembly, not from .su files")
    print(f".su frames checked against the prologue (push + sub sp): {checked[True]} the same, "
          f"{checked[False]} different (the larger one counts; a frame can grow past the prologue only by "
          f"a later sub sp, which the .su figure includes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
