#!/usr/bin/perl
# Packs PNG images into one Windows icon file as Windows' own programs carry
# them: an image smaller than 256 pixels as an uncompressed 32-bit bitmap
# with its AND mask (what every part of every Windows version draws, the
# shell's small icons and the classic dialogs among them), the 256-pixel one
# as the PNG it is (Windows reads PNG only in icons since Vista, and a
# 256-pixel bitmap would be a quarter of a megabyte).
# Usage: pack-ico.pl OUT.ico IMAGE.png...
# Takes PNGs of 8 or 16 bits per channel, RGB or RGBA, not interlaced.
use strict;
use warnings;
use Compress::Zlib qw(uncompress);

my ($out, @pngs) = @ARGV;
die "usage: pack-ico.pl OUT.ico IMAGE.png...\n" unless defined $out && @pngs;

sub slurp {
  my ($path) = @_;
  open(my $in, '<:raw', $path) or die "pack-ico.pl: $path: $!\n";
  local $/;
  my $data = <$in>;
  close $in;
  return $data;
}

# The PNG's size and, for a bitmap, its pixels as rows of R, G, B, A bytes.
sub decode_png {
  my ($path, $data) = @_;
  die "pack-ico.pl: $path is no PNG\n" unless substr($data, 0, 8) eq "\x89PNG\r\n\x1a\n";
  my ($pos, $idat, %header) = (8, '');
  while ($pos + 8 <= length $data) {
    my ($length, $type) = unpack('N a4', substr($data, $pos, 8));
    my $body = substr($data, $pos + 8, $length);
    $pos += 12 + $length;
    if ($type eq 'IHDR') {
      @header{qw(w h depth color compression filter interlace)} = unpack('N N C C C C C', $body);
    } elsif ($type eq 'IDAT') {
      $idat .= $body;
    } elsif ($type eq 'IEND') {
      last;
    }
  }
  die "pack-ico.pl: $path has no header\n" unless defined $header{w};
  return (\%header, $idat);
}

sub pixels {
  my ($path, $header, $idat) = @_;
  my ($w, $h, $depth, $color) = @$header{qw(w h depth color)};
  my $channels = $color == 6 ? 4 : $color == 2 ? 3 : 0;
  die "pack-ico.pl: $path: only RGB and RGBA images, not colour type $color\n" unless $channels;
  die "pack-ico.pl: $path: 8 or 16 bits per channel, not $depth\n"
    unless $depth == 8 || $depth == 16;
  die "pack-ico.pl: $path is interlaced\n" if $header->{interlace};
  my $bpp = $channels * $depth / 8;  # bytes a pixel
  my $stride = $w * $bpp;
  my $raw = uncompress($idat);
  die "pack-ico.pl: $path: image data does not unpack\n"
    unless defined $raw && length $raw == $h * ($stride + 1);
  my (@rows, @prior);
  @prior = (0) x $stride;
  for my $y (0 .. $h - 1) {
    my $filter = ord substr($raw, $y * ($stride + 1), 1);
    my @line = unpack('C*', substr($raw, $y * ($stride + 1) + 1, $stride));
    for my $i (0 .. $stride - 1) {
      my $a = $i >= $bpp ? $line[$i - $bpp] : 0;
      my $b = $prior[$i];
      my $c = $i >= $bpp ? $prior[$i - $bpp] : 0;
      my $add = 0;
      if ($filter == 1) {
        $add = $a;
      } elsif ($filter == 2) {
        $add = $b;
      } elsif ($filter == 3) {
        $add = int(($a + $b) / 2);
      } elsif ($filter == 4) {
        my $p = $a + $b - $c;
        my ($pa, $pb, $pc) = (abs($p - $a), abs($p - $b), abs($p - $c));
        $add = ($pa <= $pb && $pa <= $pc) ? $a : ($pb <= $pc) ? $b : $c;
      } elsif ($filter != 0) {
        die "pack-ico.pl: $path: unknown row filter $filter\n";
      }
      $line[$i] = ($line[$i] + $add) & 255;
    }
    @prior = @line;
    # Down to 8 bits a channel, rounded; opaque where there is no alpha.
    my @rgba;
    for (my $i = 0; $i < $stride; $i += $bpp) {
      my @v = $depth == 16
          ? map { int((($line[$i + 2 * $_] << 8 | $line[$i + 2 * $_ + 1]) + 128) / 257) } 0 .. $channels - 1
          : @line[$i .. $i + $channels - 1];
      push @v, 255 if $channels == 3;
      push @rgba, @v;
    }
    push @rows, \@rgba;
  }
  return \@rows;
}

# A bitmap icon image: the header (twice the height: the colour image and
# the mask), the rows bottom up as B, G, R, A, then the AND mask, a bit a
# pixel and each row padded to four bytes, set where the image is clear.
sub bitmap {
  my ($w, $h, $rows) = @_;
  my $mask_stride = int(($w + 31) / 32) * 4;
  my $size = $w * $h * 4 + $mask_stride * $h;
  my $dib = pack('V l< l< v v V V l< l< V V', 40, $w, 2 * $h, 1, 32, 0, $size, 0, 0, 0, 0);
  for my $y (reverse 0 .. $h - 1) {
    my $r = $rows->[$y];
    $dib .= pack('C*', map { @$r[4 * $_ + 2, 4 * $_ + 1, 4 * $_, 4 * $_ + 3] } 0 .. $w - 1);
  }
  for my $y (reverse 0 .. $h - 1) {
    my $r = $rows->[$y];
    my $bits = join '', map { $r->[4 * $_ + 3] == 0 ? '1' : '0' } 0 .. $w - 1;
    $dib .= pack('B*', $bits) . "\0" x ($mask_stride - int(($w + 7) / 8));
  }
  return $dib;
}

my @images;
for my $path (@pngs) {
  my $data = slurp($path);
  my ($header, $idat) = decode_png($path, $data);
  my ($w, $h) = @$header{qw(w h)};
  die "pack-ico.pl: $path is ${w}x$h; an icon image is 1 to 256 pixels a side\n"
    if $w < 1 || $h < 1 || $w > 256 || $h > 256;
  my $image = ($w == 256 || $h == 256) ? $data : bitmap($w, $h, pixels($path, $header, $idat));
  push @images, [$w, $h, $image];
}

my $ico = pack('v v v', 0, 1, scalar @images);  # reserved, an icon, the count
my $offset = 6 + 16 * @images;
for my $i (@images) {
  my ($w, $h, $image) = @$i;
  # 256 is written as 0; no palette; one plane of 32 bits a pixel.
  $ico .= pack('C C C C v v V V', $w & 255, $h & 255, 0, 0, 1, 32, length $image, $offset);
  $offset += length $image;
}
$ico .= $_->[2] for @images;

my $tmp = "$out.tmp";
open(my $fh, '>:raw', $tmp) or die "pack-ico.pl: $tmp: $!\n";
print $fh $ico or die "pack-ico.pl: $tmp: $!\n";
close $fh or die "pack-ico.pl: $tmp: $!\n";
rename $tmp, $out or die "pack-ico.pl: $out: $!\n";
