#!/usr/bin/env bash
# The cost of encryption: `tarnel -Action ZIP` of the benchmark corpus with AES-256 against the
# same without a password (goal <= 1.1x), UNZIP of both archives (goal <= 1.15x), and UNZIP of
# one stored 1 GiB AES-256 entry (made by 7-Zip) against `7zz x` of it (goal <= 1.0x). The
# tools alternate within each round; best of N wall times. The password travels in
# TARNEL_PASSWORD, as it should. 7-Zip's own AES/plain ratio for packing is printed beside
# ours: every AES entry costs a PBKDF2 key derivation of 1000 HMAC-SHA-1 rounds, whoever
# writes it.
# Usage: bench/encryption_bench.sh [TARNEL] [N]   (TARNEL defaults to build/tarnel)
set -eu
. "$(dirname "$0")/lib.sh"
bench_start encryption-bench "${1:-}" "${2:-}" 3
export TARNEL_PASSWORD=bench-password

zip_plain=""; zip_aes=""; unzip_plain=""; unzip_aes=""; z7_plain=""; z7_aes=""
cd "$(dirname "$C")"
name=$(basename "$C")
for _ in $(seq "$N"); do
  # 7-Zip pays the same per-entry key derivation: the context for the ZIP ratio.
  z7_plain=$(lower "$z7_plain" "$(timeit sh -c "rm -f $W/7p.zip; 7zz a -tzip -mx=5 $W/7p.zip $name")")
  z7_aes=$(lower "$z7_aes" "$(timeit sh -c "rm -f $W/7a.zip; 7zz a -tzip -mx=5 -mem=AES256 -p$TARNEL_PASSWORD $W/7a.zip $name")")
  zip_plain=$(lower "$zip_plain" "$(timeit sh -c "rm -f $W/p.zip; env -u TARNEL_PASSWORD '$TARNEL' -Action ZIP -i $C -o $W/p.zip")")
  zip_aes=$(lower "$zip_aes" "$(timeit sh -c "rm -f $W/a.zip; '$TARNEL' -Action ZIP -i $C -o $W/a.zip")")
  unzip_plain=$(lower "$unzip_plain" "$(timeit sh -c "rm -rf $W/po; env -u TARNEL_PASSWORD '$TARNEL' -Action UNZIP -i $W/p.zip -o $W/po")")
  unzip_aes=$(lower "$unzip_aes" "$(timeit sh -c "rm -rf $W/ao; '$TARNEL' -Action UNZIP -i $W/a.zip -o $W/ao")")
done
# Both archives give back the same tree (the ZIP job's walk decides what it holds).
tail -1 < <("$TARNEL" -Action UNZIP -i "$W/a.zip" -o "$W/check") | grep -q Finish:OK
diff -r "$W/po" "$W/check" > /dev/null
rm -rf "$W/po" "$W/ao" "$W/check"

# One stored AES-256 entry of 1 GiB: the cipher alone, without Deflate.
head -c $((1 << 30)) /dev/urandom > "$W/big.bin"
(cd "$W" && 7zz a -tzip -mx=0 -mem=AES256 -p"$TARNEL_PASSWORD" big.zip big.bin > /dev/null)
rm -f "$W/big.bin"
big_tarnel=""; big_7zz=""
for _ in $(seq "$N"); do
  big_tarnel=$(lower "$big_tarnel" "$(timeit sh -c "rm -rf $W/bt; '$TARNEL' -Action UNZIP -i $W/big.zip -o $W/bt")")
  big_7zz=$(lower "$big_7zz" "$(timeit sh -c "rm -rf $W/b7; 7zz x -p$TARNEL_PASSWORD -o$W/b7 $W/big.zip")")
done
cmp "$W/bt/big.bin" "$W/b7/big.bin"

printf '%-34s %8s\n' job seconds
printf '%-34s %8.2f\n' "ZIP corpus, no password" "$zip_plain"
printf '%-34s %8.2f\n' "ZIP corpus, AES-256" "$zip_aes"
printf '%-34s %8.2f\n' "UNZIP corpus, no password" "$unzip_plain"
printf '%-34s %8.2f\n' "UNZIP corpus, AES-256" "$unzip_aes"
printf '%-34s %8.2f\n' "UNZIP 1 GiB stored AES-256, tarnel" "$big_tarnel"
printf '%-34s %8.2f\n' "7zz x 1 GiB stored AES-256" "$big_7zz"
printf '%-34s %8.2f\n' "7zz a -mx=5, no password" "$z7_plain"
printf '%-34s %8.2f\n' "7zz a -mx=5, AES-256" "$z7_aes"
printf 'ZIP   AES/plain   %.3f (goal <= 1.10; 7zz %.3f)\n' "$(ratio "$zip_aes" "$zip_plain")" "$(ratio "$z7_aes" "$z7_plain")"
printf 'UNZIP AES/plain   %.3f (goal <= 1.15)\n' "$(ratio "$unzip_aes" "$unzip_plain")"
printf 'UNZIP 1 GiB tarnel/7zz %.3f (goal <= 1.00)\n' "$(ratio "$big_tarnel" "$big_7zz")"
print_load
