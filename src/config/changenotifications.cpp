/*
 * Each registry is created on its first use, once even when several threads ask together.
 */
#include "config/changenotifications.h"

namespace corvalin
{

TObjectChangeNotifications& ObjectChangeNotifications()
{
  static TObjectChangeNotifications Registry;
  return Registry;
}

TCollectionChangeNotifications& CollectionChangeNotifications()
{
  static TCollectionChangeNotifications Registry;
  return Registry;
}

} // namespace corvalin
