/* Added to the default link of the release executables: the large zeroed
   arrays (KN_LARGE_ZEROED) go after the other zeroed data, and the symbol
   marks where they begin, so the start-up prefault can map the small zeroed
   objects in one call without the megabytes after them. */
SECTIONS
{
  .kn_large_zeroed (NOLOAD) : { __kn_large_zeroed_start = .; *(.lbss.kn_large) }
}
INSERT AFTER .bss;
