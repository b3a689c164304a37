# Sourced by the state benches: `bench_data_folder PROGRAM [FOLDER]` prints the folder in which
# a bench makes its data folder: FOLDER when given, else the build tree that holds PROGRAM,
# which lies on the build's disk (a tmpfs would hide what forcing writes to disk costs).
bench_data_folder() {
  if [ -n "${2:-}" ]; then
    mkdir -p "$2" && (cd "$2" && pwd)
    return
  fi
  local dir
  dir=$(cd "$(dirname "$1")" && pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ "$dir" = / ] && dir=$(cd "$(dirname "$1")" && pwd)
  echo "$dir"
}

# The file system type of a folder, for the report: "ext4", "tmpfs", ...
bench_folder_type() {
  df --output=fstype "$1" | tail -n 1
}
