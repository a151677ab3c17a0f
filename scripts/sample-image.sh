# Sourced by the demos: a sample Kv031 image of three random components, and the check that a
# simulated device holds them (the executable one loaded into RAM, the others in flash).

# pack_sample_image FOLDER VERSION IMAGE: the components go into FOLDER, the image to IMAGE.
pack_sample_image() {
  local folder=$1 version=$2 image=$3
  head -c 300000 /dev/urandom > "$folder/spl.bin"
  head -c 2000000 /dev/urandom > "$folder/os.bin"
  head -c 700000 /dev/urandom > "$folder/data.bin"
  build/tools/imgpack/qzvimgpack -o "$image" \
      --platform demo-board --product Kv031 --version "$version" --media-type emmc --media-id 0 \
      -c "image.target.spl,spl,run,0x80000000,$folder/spl.bin" \
      -c "image.target.os,os,,0,$folder/os.bin" \
      -c "image.target.data,data,,0,$folder/data.bin"
}

# device_holds_sample FOLDER DUMP: the components in FOLDER against a device's dump folder.
device_holds_sample() {
  local folder=$1 dump=$2 part
  cmp "$folder/spl.bin" "$dump/loaded/image.target.spl"
  for part in os data; do
    cmp "$folder/$part.bin" "$dump/flash/image.target.$part"
  done
}
