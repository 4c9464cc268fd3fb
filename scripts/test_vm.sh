#!/usr/bin/env bash
# Runs a command inside a Linux VM and returns its exit status and output:
#   scripts/test_vm.sh [--timeout SECONDS] [--cwd DIR] -- COMMAND [ARG...]
# The VM (qemu-system-x86_64, 2 CPUs, 2 GiB) boots the distribution's kernel
# with a busybox initramfs made here (in $VM_DIR, default build/vm). The host's
# root is shared read-only over 9p; inside, an overlay with a tmpfs on top
# makes it writable for the VM's own life, and /dev, /proc, /sys, /tmp and
# /run are the VM's own. The cuse, fuse and 9p modules are loaded. COMMAND
# runs as root in DIR (default: the current directory), its output on this
# terminal; then the VM powers off. The exit status is COMMAND's, 124 when
# the time bound (default 600 s) ended the VM, 125 when the VM could not run.
# What it needs is installed first when missing (scripts/setup.sh vm).
# KVM is tried once per boot of this machine (a stock kernel may hang under
# it: a probe bounded to 20 s), else the VM runs under TCG.
# Nothing here touches this machine's /dev: the nodes exist inside the VM.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
timeout_s=600
cwd=$PWD
while [ $# -gt 0 ]; do
  case "$1" in
    --timeout) timeout_s=$2; shift 2 ;;
    --cwd) cwd=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: scripts/test_vm.sh [--timeout SECONDS] [--cwd DIR] -- COMMAND [ARG...]" >&2; exit 125 ;;
  esac
done
[ $# -gt 0 ] || { echo "test_vm: no command" >&2; exit 125; }
vm_dir=${VM_DIR:-$repo/build/vm}
find_kernel() { ls /boot | sed -n 's/^vmlinuz-\(6\.12\..*\)$/\1/p' | sort -V | tail -1; }
# What the VM needs, installed by package name when missing (scripts/setup.sh vm).
needs_setup=0
[ -n "$(find_kernel)" ] || needs_setup=1
for tool in qemu-system-x86_64 busybox cpio xz; do command -v "$tool" >/dev/null || needs_setup=1; done
if [ $needs_setup = 1 ] && [ -z "${VM_KERNEL_VERSION:-}" ]; then
  "$repo/scripts/setup.sh" vm >&2 || { echo "test_vm: scripts/setup.sh vm failed" >&2; exit 125; }
fi
kver=${VM_KERNEL_VERSION:-$(find_kernel)}
kernel=/boot/vmlinuz-$kver
modules=/lib/modules/$kver
if [ -z "$kver" ] || [ ! -r "$kernel" ] || [ ! -d "$modules" ]; then
  echo "test_vm: no 6.12 kernel image in /boot (package linux-image-6.12-amd64)" >&2
  exit 125
fi
for tool in qemu-system-x86_64 busybox cpio xz; do
  command -v "$tool" >/dev/null || { echo "test_vm: $tool missing (scripts/setup.sh vm)" >&2; exit 125; }
done
mkdir -p "$vm_dir"

# ---- The initramfs: busybox, the modules the VM needs, and /init. ----
initrd=$vm_dir/initramfs-$kver.cpio.gz
stamp=$(sha256sum "$0" | cut -c1-16)
if [ ! -s "$initrd" ] || [ "$(cat "$initrd.stamp" 2>/dev/null)" != "$stamp" ]; then
  tree=$(mktemp -d "$vm_dir/initramfs.XXXXXX")
  mkdir -p "$tree"/{bin,dev,proc,sys,host,root,mods,vmout}
  cp "$(command -v busybox)" "$tree/bin/busybox"
  for m in kernel/fs/netfs/netfs kernel/net/9p/9pnet kernel/net/9p/9pnet_virtio kernel/fs/9p/9p \
           kernel/fs/overlayfs/overlay kernel/fs/fuse/cuse; do
    xz -dc "$modules/$m.ko.xz" >"$tree/mods/$(basename "$m").ko"
  done
  cat >"$tree/init" <<'EOF'
#!/bin/busybox sh
B=/bin/busybox
$B mount -t proc proc /proc
$B mount -t sysfs sys /sys
$B mount -t devtmpfs dev /dev
for m in netfs 9pnet 9pnet_virtio 9p overlay cuse; do $B insmod /mods/$m.ko || echo "vm: insmod $m failed"; done
$B mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host
$B mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 vmout /vmout
$B mount -t tmpfs -o mode=0755 upper /root
$B mkdir -p /root/up /root/work /root/new
if ! $B mount -t overlay -o lowerdir=/host,upperdir=/root/up,workdir=/root/work,redirect_dir=off,metacopy=off,index=off overlay /root/new; then
  echo "vm: the overlay failed; the host's root stays read-only"
  $B mount --bind /host /root/new
fi
R=/root/new
$B mount -t devtmpfs dev $R/dev
# As a device's ueventd leaves it: the system heap open to every user (a
# daemon allocates from it as uid 1000).
[ -e $R/dev/dma_heap/system ] && $B chmod 0444 $R/dev/dma_heap/system
$B mount -t proc proc $R/proc
$B mount -t sysfs sys $R/sys
$B mount -t tmpfs -o mode=1777 tmp $R/tmp
$B mount -t tmpfs -o mode=0755 run $R/run
$B mkdir -p $R/dev/pts $R/dev/shm $R/vmout
$B mount -t devpts devpts $R/dev/pts
$B mount -t tmpfs -o mode=1777 shm $R/dev/shm
$B mount --bind /vmout $R/vmout
$B hostname vekar-vm
$B chroot $R /bin/sh -c '. /vmout/env; cd "$VM_CWD" && exec /bin/sh /vmout/cmd.sh' </dev/console >/dev/console 2>&1
echo $? >/vmout/status
$B sync
$B poweroff -f
EOF
  chmod 755 "$tree/init"
  (cd "$tree" && find . | cpio -o -H newc --quiet | gzip -1) >"$initrd.tmp"
  mv "$initrd.tmp" "$initrd"
  echo "$stamp" >"$initrd.stamp"
  rm -rf "$tree"
fi

# qboot, where it is packaged, boots the kernel directly and prints nothing.
bios=()
[ -r /usr/share/qemu/qboot.rom ] && bios=(-bios /usr/share/qemu/qboot.rom)

# ---- One boot: the command in $2 (a shell script), accelerator $1, bound $3. ----
boot() {
  local accel=$1 script=$2 bound=$3 out
  out=$(mktemp -d "$vm_dir/run.XXXXXX")
  cp "$script" "$out/cmd.sh"
  printf 'VM_CWD=%q\nexport PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root\n' "$cwd" >"$out/env"
  local rc=0
  timeout --kill-after=5 "$bound" qemu-system-x86_64 -accel "$accel" -m 2048 -smp 2 -nographic -no-reboot \
    -nodefaults -serial stdio -cpu max ${bios[@]+"${bios[@]}"} \
    -kernel "$kernel" -initrd "$initrd" \
    -append "console=ttyS0 quiet loglevel=1 panic=-1 rdinit=/init" \
    -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    -fsdev "local,id=vmout,path=$out,security_model=none" \
    -device virtio-9p-pci,fsdev=vmout,mount_tag=vmout </dev/null || rc=$?
  if [ -s "$out/status" ]; then
    rc=$(cat "$out/status")
  elif [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    rc=124
  else
    rc=125
  fi
  rm -rf "$out"
  return "$rc"
}

# ---- KVM or TCG: probed once per boot of this machine. ----
accel_file=$vm_dir/accel
boot_id=$(cat /proc/sys/kernel/random/boot_id)
accel=tcg
if [ -n "${VM_ACCEL:-}" ]; then
  accel=$VM_ACCEL
elif [ -s "$accel_file" ] && [ "$(sed -n 1p "$accel_file")" = "$boot_id" ]; then
  accel=$(sed -n 2p "$accel_file")
else
  if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    probe=$(mktemp "$vm_dir/probe.XXXXXX")
    echo 'exit 0' >"$probe"
    if boot kvm "$probe" 20 >/dev/null 2>&1; then accel=kvm; fi
    rm -f "$probe"
  fi
  printf '%s\n%s\n' "$boot_id" "$accel" >"$accel_file"
fi

script=$(mktemp "$vm_dir/cmd.XXXXXX")
trap 'rm -f "$script"' EXIT
printf '%q ' "$@" >"$script"
echo >>"$script"
echo "test_vm: kernel $kver under $accel, 2 CPUs; running: $*"
rc=0
boot "$accel" "$script" "$timeout_s" || rc=$?
[ $rc -eq 124 ] && echo "test_vm: the time bound of ${timeout_s} s ended the VM" >&2
[ $rc -eq 125 ] && echo "test_vm: the VM did not run the command to its end" >&2
exit $rc
