#ifndef VELORIA_PERSON_PEDESTRIAN_ORCA_AGENT_H_
#define VELORIA_PERSON_PEDESTRIAN_ORCA_AGENT_H_

// The plain data of collision avoidance between walkers (orca.h): a disc in
// the ground plane that moves at a velocity, with the velocity it would like
// and the fastest it may go. Metres, seconds.

#include <cmath>
#include <cstdint>

namespace veloria::person {

struct Vec2 {
  double x = 0;
  double y = 0;

  friend Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
  friend Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
  friend Vec2 operator-(Vec2 a) { return {-a.x, -a.y}; }
  friend Vec2 operator*(Vec2 a, double k) { return {a.x * k, a.y * k}; }
  friend Vec2 operator*(double k, Vec2 a) { return {a.x * k, a.y * k}; }
  friend bool operator==(Vec2 a, Vec2 b) = default;
  Vec2& operator+=(Vec2 b) {
    x += b.x;
    y += b.y;
    return *this;
  }
};

inline double Dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
// Positive when b lies counter-clockwise of a.
inline double Det(Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; }
inline double SquareLength(Vec2 a) { return Dot(a, a); }
inline double Length(Vec2 a) { return std::sqrt(Dot(a, a)); }

struct OrcaAgent {
  double r = 0.3;   // radius
  double s = 1.34;  // the fastest it may go
  Vec2 p;           // position
  Vec2 v;           // velocity of the last sub-step
  Vec2 t;           // preferred velocity (towards its goal)
  Vec2 v_sum;       // displacement summed over the sub-steps since the caller reset it
  int32_t owner = -1;            // the caller's id (its person's, for messages)
  bool is_vehicle_disc = false;  // a car seen by the walkers; its new velocity is discarded

  void AddV(Vec2 velocity, double duration) {
    v = velocity;
    const Vec2 d = velocity * duration;
    p += d;
    v_sum += d;
  }
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_PEDESTRIAN_ORCA_AGENT_H_
