// Dump line and header of the compensated tracker sample.
#include "core/CompensatedData.h"

#include <iterator>

namespace tovik::lt {

namespace {

// The six names are indexed by the mode's numeric value, so index 0 is "Idle" and index 5 is
// "Internal"; their order must follow the enumerators.
constexpr const char* kOpModeNames[] = {"Idle",      "Tracking",  "Position",
                                        "TrackIdle", "Searching", "Internal"};

// Promotes a byte to unsigned so that the stream prints it as a number: a value of 65 prints as
// "65" and not as the character "A".
unsigned Wide(std::uint8_t value) { return value; }

}  // namespace

const char* TrackerOpModeName(TrackerOpMode mode) {
  const auto index = static_cast<std::size_t>(mode);
  // Any value past the six names, such as 6, gives empty text instead of reading beyond the array.
  return index < std::size(kOpModeNames) ? kOpModeNames[index] : "";
}

void WriteCompensatedTrackerData(std::ostream& os, const CompensatedTrackerData& d) {
  os << d.heartbeat << '\t' << TrackerOperationModeName(d.operation_mode) << '\t' << d.el << '\t'
     << d.az << '\t' << d.adm_distance << '\t' << d.x << '\t' << d.y << '\t' << d.z << '\t'
     << d.psd_intensity << '\t' << d.psd_x << '\t' << d.psd_y << '\t' << d.laser_distance << '\t'
     << d.level_x << '\t' << d.laser_tube_intensity << '\t' << d.adm_temperature1 << '\t'
     << d.adm_temperature2 << '\t' << d.adm_laser_intensity << '\t' << d.laser_tube_temperature
     << '\t' << d.body_temperature;
}

void WriteCompensatedKoraData(std::ostream& os, const CompensatedKoraData& d) {
  os << d.az << '\t' << d.el << '\t' << d.level_x << '\t' << d.level_y << '\t' << d.gyro_x << '\t'
     << d.gyro_y << '\t' << d.gyro_z << '\t' << d.pitch << '\t' << d.yaw << '\t' << d.roll << '\t'
     << TrackerOpModeName(d.operation_mode) << '\t';
  // The range flags read false/true; the stream's own setting is restored so that the flag
  // columns of later lines keep the form of the first line.
  const auto flags = os.flags();
  os << std::boolalpha << d.level_x_out_of_range << '\t' << d.level_y_out_of_range << '\t'
     << d.el_out_of_range;
  os.flags(flags);
  // Both bytes go through Wide; streamed directly, they would print as raw characters.
  os << '\t' << Wide(d.pic_status) << '\t' << Wide(d.message_counter);
}

// Builds one 48-column line: 19 tracker columns, then 12 TTL columns (the availability flag and 11
// values), the accessory, and 16 KORA columns. Any change to these columns needs the same change
// in GetCompensatedDataHeader.
std::ostream& operator<<(std::ostream& os, const CompensatedData& data) {
  WriteCompensatedTrackerData(os, data.tracker);
  const CompensatedTtlData& t = data.ttl;
  // The leading tab is written here because the block writers emit none. ttl_available prints in
  // whatever bool form the stream is currently set to. The TTL laser_distance and point_not_valid
  // fields are not written.
  os << '\t' << data.ttl_available << '\t' << t.heartbeat << '\t' << t.trigger_counter << '\t'
     << t.psd_x << '\t' << t.psd_y << '\t' << t.psd_intensity << '\t' << t.el << '\t' << t.az
     << '\t' << t.adm_distance << '\t' << t.x << '\t' << t.y << '\t' << t.z << '\t'
     << AccessoryKindName(data.accessory) << '\t';
  // The KORA writer ends without a tab, so the line has no trailing separator.
  WriteCompensatedKoraData(os, data.kora);
  return os;
}

std::string GetCompensatedDataHeader() {
  // The first piece is a std::string so that each following + appends to a string; two bare
  // literals cannot be added together.
  return std::string(
             "Heartbeat\tOperation Mode\tEL\tAZ\tADM Distance\tX\tY\tZ\tTracker PSD "
             "intensity\tTracker PSD X\tTracker PSD Y\tLaser Distance\tLevel X\tLaser Tube "
             "Intensity\tADM Temperature 1\tADM Temperature 2\tADM Laser Intensity\tLaser Tube "
             "Temperature\tBody Temperature") +
         "\t" + "Is TTL Data Available\t" +
         "TTL Heartbeat\tTrigger counter\tTTL Tracker PSD-X\tTTL Tracker PSD-Y\tTTL Tracker PSD "
         "Intensity\tTTL EL\tTTL AZ\tTTL ADM Distance\tTTL X\tTTL Y\tTTL Z" +
         "\t" + "Accessory\t" +
         "KORA AZ\tKORA EL\tKORA Level X\tKORA Level Y\tKORA Gyro X\tKORA Gyro Y\tKORA Gyro "
         "Z\tPitch\tYaw\tRoll\tOperation mode\tLevel X Out of range\tLevel Y Out of range\tEL out "
         "of range" +
         // The lines end with the PIC status and the message counter; the header names them too.
         "\tPIC status\tMessage counter";
}

}  // namespace tovik::lt
